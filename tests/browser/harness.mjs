// harness: what a browser test needs — a devserver, one page host per user (its own data
// directory), and Debian's chromium driven by playwright-core. Everything is torn down by
// `close`, also when the test fails.
//
//   const h = await Harness.start();
//   const alice = await h.host('alice');          // a page host with its own XDG_DATA_HOME
//   const page = await h.open(alice, 'index.html');
//   ...
//   await h.close();
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
}

// startProcess runs a program and resolves with its URL once it prints "... listening on URL".
function startProcess(path, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(path, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${path} did not start`)), 30000);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = /listening on (\S+)/.exec(seen);
      if (m) { clearTimeout(timer); resolve({ child, url: m[1] }); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${path} exited with ${code}`)); });
  });
}

export class Harness {
  static async start() {
    const h = new Harness();
    h.dir = mkdtempSync(join(tmpdir(), 'orvanta-browser-'));
    h.processes = [];
    const server = await startProcess(need('ORVANTA_DEVSERVER'), {});
    h.processes.push(server.child);
    h.serverUrl = server.url;
    h.browser = await chromium.launch({
      executablePath: process.env.ORVANTA_CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu'],
    });
    return h;
  }

  // host starts a page host for one user, with a data directory of its own.
  async host(user) {
    const home = join(this.dir, user);
    const host = await startProcess(need('ORVANTA_PAGE_HOST'), {
      XDG_DATA_HOME: home, ORVANTA_SERVER_URL: this.serverUrl,
    });
    this.processes.push(host.child);
    return { user, url: host.url, home };
  }

  // open loads a page of the host in a fresh browser context (its own storage).
  async open(host, path) {
    const context = await this.browser.newContext();
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error(`[${host.user}] page error:`, e.message));
    await page.goto(host.url + path);
    return page;
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    for (const p of this.processes) p.kill('SIGTERM');
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// run wraps a test body: prints the failure and sets the exit code.
export async function run(name, body) {
  let h;
  try {
    h = await Harness.start();
    await body(h);
    console.log(`ok ${name}`);
  } catch (e) {
    console.error(`FAIL ${name}:`, e && e.stack ? e.stack : e);
    process.exitCode = 1;
  } finally {
    if (h) await h.close();
  }
}
