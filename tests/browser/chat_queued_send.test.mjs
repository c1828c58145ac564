// A message the server did not take shows the clock until it is sent: Alice's server refuses
// "send_message", her text waits in the outbox; once the server is back and the outbox is
// flushed, the bubble shows the tick and Bob has the message. Until then it shows however long it
// waits, reloads included. A file whose queued send went out while the page was elsewhere shows
// the tick when the page draws it from the history.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { chatPage, invokeOnHost, until } from './chat_page.mjs';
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

test('a queued file that went out while the page was away shows the tick when the page is back', async () => {
  const ap = alice.page;
  // Bob is away too, so that no read receipt stands in for the tick.
  await bob.page.goto('about:blank');
  proxy.refused.add('send_message');
  const sent = await ap.evaluate(async () => {
    const input = document.getElementById('fileInput');
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(2000).fill(7)], 'очередь.bin', { type: 'application/octet-stream' }));
    input.setAttribute('data-mode', 'file');
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
    while (!pendingAtt.length) await new Promise((r) => setTimeout(r, 20));
    let answer = null;
    const real = window.__invoke;
    window.__invoke = (cmd, args) => {
      const p = real(cmd, args);
      if (cmd === 'send_file_bytes') answer = p;
      return p;
    };
    try { await sendPending(''); } finally { window.__invoke = real; }
    const r = await answer;
    const bubble = [...document.querySelectorAll('#messageContainer .message-sent')]
      .find((m) => m.querySelector('.file-name')?.textContent === 'очередь.bin');
    return { queued: r && r.__sent === false, mgid: bubble.dataset.mgid, ticks: bubble.querySelector('.msg-ticks').getAttribute('class') };
  });
  assert.deepEqual([sent.queued, sent.ticks], [true, 'msg-ticks pending']);

  // The page goes elsewhere; meanwhile the server is back and the outbox sends the file.
  await ap.goto('about:blank');
  proxy.refused.delete('send_message');
  await until(async () => (await invokeOnHost(alice.host, 'flush_outbox')).sent > 0, 'the outbox to send the file');

  // Back on the chat: the file's bubble, drawn from the history, has the tick.
  await ap.goto(alice.host.url + 'messages.html');
  await ap.waitForFunction(() => currentUser === 'alice', null, { timeout: 60000 });
  await ap.evaluate(() => selectContact('bob'));
  await ap.waitForFunction((id) => window.__lastRendered === 'bob' && !window.__loadInFlight &&
                           document.querySelector(`#messageContainer [data-mgid="${id}"]`), sent.mgid, { timeout: 60000 });
  assert.equal(await ap.evaluate((id) => document.querySelector(`#messageContainer [data-mgid="${id}"] .msg-ticks`)
    .getAttribute('class'), sent.mgid), 'msg-ticks');
  assert.deepEqual(alice.problems, []);
});
