// The open contact's status line: "в сети" while Bob is online, an offline report held for
// 15 s and dropped when he comes back within them, then his last-seen time; the same when he
// quits without saying so. The page's own 20 s status poll runs meanwhile and must not show the
// held report early.
// Timers matter here: run with --test-concurrency=1.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { chatPage, invokeOnHost, sleep } from './chat_page.mjs';

await run('chat presence', async (h) => {
  const alice = await chatPage(h, 'alice');
  const bob = await chatPage(h, 'bob');
  await invokeOnHost(bob.host, 'add_contact', { login: 'alice' });
  await invokeOnHost(alice.host, 'add_contact', { login: 'bob' });
  await alice.page.evaluate(() => qt.loadUserData());
  await alice.page.waitForSelector('.contact-item[data-login="bob"]');

  // From here Bob speaks only through his host: his page's heartbeat would blur the timing.
  await bob.context.close();
  await invokeOnHost(bob.host, 'presence_set_status', { online: true });
  await alice.page.click('.contact-item[data-login="bob"]');
  await alice.page.waitForFunction(() => document.getElementById('chatStatus').textContent === 'в сети',
                                   null, { timeout: 20000 });

  // Every text the status line ever shows from now on.
  await alice.page.evaluate(() => {
    window.__statusTexts = [];
    const el = document.getElementById('chatStatus');
    new MutationObserver(() => __statusTexts.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });

  // Offline, back within 15 s: the last-seen text never shows.
  await invokeOnHost(bob.host, 'presence_set_status', { online: false });
  await sleep(3000);
  await invokeOnHost(bob.host, 'presence_set_status', { online: true });
  await sleep(14000);
  const flicker = await alice.page.evaluate(() => __statusTexts.filter((t) => t.startsWith('был')));
  assert.deepEqual(flicker, []);
  assert.equal(await alice.page.textContent('#chatStatus'), 'в сети');

  // Offline for good: still "в сети" for 15 s, then the last-seen time.
  const t0 = Date.now();
  await invokeOnHost(bob.host, 'presence_set_status', { online: false });
  await sleep(10000);
  assert.equal(await alice.page.textContent('#chatStatus'), 'в сети');
  await alice.page.waitForFunction(() => /^был\(а\) в \d\d:\d\d$/.test(document.getElementById('chatStatus').textContent),
                                   null, { timeout: 15000 });
  assert.ok(Date.now() - t0 >= 14000, `shown after ${Date.now() - t0} ms`);
  assert.equal(await alice.page.evaluate(() => document.getElementById('chatStatus').style.color), 'rgb(139, 139, 150)');

  // Bob comes back, then quits with no "offline" of his own (his window is gone): the end of
  // his last session takes him offline, and Alice sees it by the same 15 s rule.
  await invokeOnHost(bob.host, 'presence_set_status', { online: true });
  await alice.page.waitForFunction(() => document.getElementById('chatStatus').textContent === 'в сети',
                                   null, { timeout: 20000 });
  await invokeOnHost(bob.host, 'logout');
  await alice.page.waitForFunction(() => /^был\(а\) в \d\d:\d\d$/.test(document.getElementById('chatStatus').textContent),
                                   null, { timeout: 25000 });
  assert.deepEqual(alice.problems, []);
});
