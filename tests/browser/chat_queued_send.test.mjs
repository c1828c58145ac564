// A message the server did not take shows the clock until it is sent: Alice's server refuses
// "send_message", her text waits in the outbox; once the server is back and the outbox is
// flushed, the bubble shows the tick and Bob has the message. Until then it shows however long it
// waits, reloads included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { chatPage } from './chat_page.mjs';
import { befriend } from './chat_pair.mjs';
import { serverProxy } from './server_proxy.mjs';

let h;
let proxy;
let alice;
let bob;

before(async () => {
  h = await Harness.start();
  proxy = await serverProxy(h.serverUrl);
  // Alice's host reaches the server through the proxy; Bob's directly.
  const direct = h.serverUrl;
  h.serverUrl = proxy.url;
  try { alice = await chatPage(h, 'alice'); } finally { h.serverUrl = direct; }
  bob = await chatPage(h, 'bob');
  await befriend(alice, 'bob');
  await befriend(bob, 'alice');
});
after(async () => {
  if (proxy) proxy.close();
  if (h) await h.close();
});

const ticksOf = (page, text) => page.evaluate((t) => {
  const el = [...document.querySelectorAll('#messageContainer .message-sent')]
    .find((m) => m.querySelector('.message-text')?.textContent.trim() === t);
  return el ? el.querySelector('.msg-ticks')?.getAttribute('class') : 'no bubble';
}, text);

test('a queued message shows the clock, and the tick once the outbox has sent it', async () => {
  proxy.refused.add('send_message');
  const sent = await alice.page.evaluate(async () => {
    let record = null;
    const real = window.appendMessage;
    window.appendMessage = (m) => { record = m; return real(m); };
    try { await qt.sendMessage('bob', 'в очереди'); } finally { window.appendMessage = real; }
    return record && record.__sent;
  });
  assert.equal(sent, false, 'the send was queued');
  assert.equal(await ticksOf(alice.page, 'в очереди'), 'msg-ticks pending');

  // A history load while the server still refuses leaves it waiting.
  await alice.page.evaluate(() => qt.loadMessages('bob'));
  assert.equal(await ticksOf(alice.page, 'в очереди'), 'msg-ticks pending');

  // It is in no history yet: past the page's own 120 s, and after a reload, it still shows, waiting.
  await alice.page.evaluate(() => {
    messages.forEach((m) => { if (m.__localAt) m.__localAt -= 121000; });
    return qt.loadMessages('bob');
  });
  assert.equal(await ticksOf(alice.page, 'в очереди'), 'msg-ticks pending');
  await alice.page.reload();
  await alice.page.waitForFunction(() => currentUser === 'alice');
  await alice.page.evaluate(() => selectContact('bob'));
  await alice.page.waitForFunction(() => !window.__loadInFlight && window.__lastRendered === 'bob');
  assert.equal(await ticksOf(alice.page, 'в очереди'), 'msg-ticks pending');

  // The server is back; the outbox flush (as when the network returns) sends it.
  proxy.refused.delete('send_message');
  await alice.page.evaluate(() => window.dispatchEvent(new Event('online')));
  await alice.page.waitForFunction(() => [...document.querySelectorAll('#messageContainer .message-sent')]
    .some((m) => m.querySelector('.message-text')?.textContent.trim() === 'в очереди' &&
                 m.querySelector('.msg-ticks:not(.pending)')));
  await bob.page.waitForSelector('#messageContainer .message-received .message-text:has-text("в очереди")');
  assert.deepEqual(alice.problems, []);
});
