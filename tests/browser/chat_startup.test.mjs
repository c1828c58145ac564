// The chat page's start-up on a slow machine: answers that come while later scripts are still
// loading, and a first `chat_init` that fails, both still end with the page showing its user;
// a `chat_init` without a session goes to the login page, other failures are asked again less
// and less often.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { chatPage } from './chat_page.mjs';

let h;
let alice;

before(async () => {
  h = await Harness.start();
  alice = await chatPage(h, 'alice');
});
after(async () => { if (h) await h.close(); });

// invokes records the commands a page sends; `answer` may answer one itself (else it goes on).
async function invokes(page, answer = () => null) {
  const seen = [];
  await page.route('**/__shell/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    seen.push(body.cmd);
    const value = answer(body, seen.filter((c) => c === body.cmd).length);
    if (!value) return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(value) });
  });
  return seen;
}

const toastText = (page) => page.evaluate(() => document.getElementById('toast')?.textContent || '');

test('render.js arriving after the first answers: the page still shows its user', async () => {
  const page = await alice.context.newPage();
  const seen = await invokes(page);
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/js/render.js', async (route) => { await held; await route.continue(); });
  const loading = page.goto(alice.host.url + 'messages.html');
  // The parser now waits for render.js with every earlier script run (stories.js is the one
  // before it). Whatever the page asked meanwhile has its answer handled before render.js comes.
  await page.waitForFunction(() => typeof loadStories === 'function', null, { polling: 50 });
  if (seen.includes('chat_init')) {
    await page.waitForFunction(() => currentUser || document.getElementById('toast')?.textContent, null, { polling: 50 });
  }
  release();
  await loading;
  await page.waitForFunction(() => currentUser === 'alice');
  assert.doesNotMatch(await toastText(page), /not defined/);
  await page.close();
});

test('a chat_init that fails once is asked again and the page shows its user', async () => {
  const page = await alice.context.newPage();
  const seen = await invokes(page, (body, nth) => (body.cmd === 'chat_init' && nth === 1
    ? { ok: false, error: 'Сервер недоступен' } : null));
  await page.goto(alice.host.url + 'messages.html');
  await page.waitForFunction(() => currentUser === 'alice');
  assert.ok(seen.filter((c) => c === 'chat_init').length >= 2, seen.join());
  await page.close();
});

test('a chat_init without a session goes to the login page, asked once', async () => {
  const page = await alice.context.newPage();
  const seen = await invokes(page, (body) => (body.cmd === 'chat_init' ? { ok: false, error: 'не выполнен вход' } : null));
  await page.goto(alice.host.url + 'messages.html');
  await page.waitForURL(/log_wind1\.html$/);
  assert.equal(seen.filter((c) => c === 'chat_init').length, 1);
  await page.close();
});

test('a chat_init that keeps failing is asked again after 2 s, then after longer waits', async () => {
  const page = await alice.context.newPage();
  const at = [];
  await invokes(page, (body) => {
    if (body.cmd !== 'chat_init') return null;
    at.push(Date.now());
    return { ok: false, error: 'Сервер недоступен' };
  });
  await page.goto(alice.host.url + 'messages.html');
  for (const end = Date.now() + 60000; at.length < 3 && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
  await page.close();
  assert.ok(at.length >= 3, `asked ${at.length} times`);
  const gaps = [at[1] - at[0], at[2] - at[1]];
  assert.ok(gaps[0] >= 1900, `first wait ${gaps[0]} ms`);
  assert.ok(gaps[1] >= 3900, `second wait ${gaps[1]} ms`);
});

test('no page errors', () => {
  assert.deepEqual(alice.problems, []);
});
