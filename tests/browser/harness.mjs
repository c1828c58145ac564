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
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const withKeyring = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'scripts', 'with-keyring');
const { chromium } = require('playwright-core');

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
}

// startProcess runs a program (in a process group of its own, so that `close` ends it with
// everything it started) and resolves with its URL once it prints "... listening on URL".
function startProcess(path, env, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(path, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'],
                                      detached: true });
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

const FAKE_MEDIA_ARGS = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
                         '--autoplay-policy=no-user-gesture-required'];

export class Harness {
  // With `fakeMedia`, chromium has a fake camera and microphone that need no prompt, and media
  // may play without a user gesture.
  static async start({ fakeMedia = false } = {}) {
    const h = new Harness();
    h.dir = mkdtempSync(join(tmpdir(), 'orvanta-browser-'));
    h.processes = [];
    const server = await startProcess(need('ORVANTA_DEVSERVER'), {});
    h.processes.push(server.child);
    h.serverUrl = server.url;
    h.browser = await chromium.launch({
      executablePath: process.env.ORVANTA_CHROMIUM || '/usr/bin/chromium',
      // ORVANTA_CHROMIUM_ARGS: further flags a test needs (loopback calls).
      args: ['--no-sandbox', '--disable-gpu', ...(fakeMedia ? FAKE_MEDIA_ARGS : []),
             ...(process.env.ORVANTA_CHROMIUM_ARGS || '').split(' ').filter(Boolean)],
    });
    // Every page's clicks and waits get a minute: under the sanitizers on a loaded machine a
    // page can take longer than Playwright's 30 s to answer, and that is not a fault of it.
    const newContext = h.browser.newContext.bind(h.browser);
    h.browser.newContext = async (options) => {
      const context = await newContext(options);
      context.setDefaultTimeout(60000);
      return context;
    };
    return h;
  }

  // host starts a page host for one user, with a data directory of its own and, as a device of
  // its own has, its own Secret Service (a private D-Bus session with an unlocked keyring).
  // An empty data directory logs in as the account's last device (a reinstall); `newDevice`
  // gives it a device id of its own first, so that its login enrols another device. `user`
  // names the directory: "alice-laptop" is a second device of whichever account logs in there.
  // `env` adds to the host's environment (TZ: the zone its back end writes times in).
  async host(user, { newDevice = false, env = {} } = {}) {
    const home = join(this.dir, user);
    const keyring = join(this.dir, `${user}.keyring`);
    mkdirSync(keyring);
    if (newDevice) {
      const app = join(home, 'com.orvanta.messenger');
      mkdirSync(app, { recursive: true });
      writeFileSync(join(app, 'device_id'), randomBytes(16).toString('hex'));
    }
    const host = await startProcess('dbus-run-session', {
      XDG_DATA_HOME: home, ORVANTA_SERVER_URL: this.serverUrl, ORVANTA_KEYRING_HOME: keyring,
      ORVANTA_CALL_ICE: '',   // calls stay on loopback: no STUN servers
      ...env,
    }, ['--', withKeyring, need('ORVANTA_PAGE_HOST')]);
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
    for (const p of this.processes) {
      try { process.kill(-p.pid, 'SIGTERM'); } catch { /* already gone */ }
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// run wraps a test body: prints the failure and sets the exit code.
export async function run(name, body, options = {}) {
  let h;
  try {
    h = await Harness.start(options);
    await body(h);
    console.log(`ok ${name}`);
  } catch (e) {
    console.error(`FAIL ${name}:`, e && e.stack ? e.stack : e);
    process.exitCode = 1;
  } finally {
    if (h) await h.close();
  }
}
