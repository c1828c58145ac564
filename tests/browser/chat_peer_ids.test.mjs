// Ids in a contact's control messages are the contact's to choose: a newline or a quote in one
// must not break the chat that shows them. Bob sends a pin and a read receipt with such ids,
// then a normal message; Alice's chat keeps drawing and showing what comes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { pair, toasts } from './chat_pair.mjs';

let h;
let alice;
let bob;

before(async () => {
  h = await Harness.start();
  [alice, bob] = await pair(h, 'alice', 'bob');
});
after(async () => { if (h) await h.close(); });

const errors = (page) => page.evaluate(() => window.__toasts.filter((t) => t.error).map((t) => t.text));
const bubbleWith = (text) => `#messageContainer .message-text:has-text("${text}")`;

test('a pin and a read receipt with a newline and a quote in their ids break nothing', async () => {
  await toasts(alice.page);
  const mgid = 'odd"\nid\\';
  await bob.page.evaluate(async (id) => {
    await shellBridge.invoke('send_control', { receiverLogin: 'alice', ctrl: { type: 'pin', mgid: id, pinned: true } });
    await shellBridge.invoke('send_control', { receiverLogin: 'alice', ctrl: { type: 'read', mgids: [id + '2'] } });
  }, mgid);
  await bob.page.evaluate(() => qt.sendMessage('alice', 'после странных id'));
  await alice.page.waitForSelector(bubbleWith('после странных id'));
  // The controls were taken: the pin is stored under its own id and the receipt is marked.
  assert.deepEqual(await alice.page.evaluate(() => pinsOf('bob').map((p) => p.m)), [mgid]);
  assert.equal(await alice.page.evaluate((id) => MSGREAD[id], mgid + '2'), 'bob');

  // Opening the chat again draws it; the next message still arrives in place.
  await alice.page.evaluate(() => { window.__lastRendered = null; selectContact('bob'); });
  await alice.page.waitForFunction(() => !window.__loadInFlight);
  await alice.page.waitForSelector(bubbleWith('после странных id'));
  await bob.page.evaluate(() => qt.sendMessage('alice', 'и ещё одно'));
  await alice.page.waitForSelector(bubbleWith('и ещё одно'));
  assert.deepEqual(await errors(alice.page), []);
  assert.deepEqual(alice.problems, []);
});

test('one control that cannot be applied skips itself, not the rest of its batch', async () => {
  const out = await alice.page.evaluate(() => {
    const rec = (id, text) => ({ id, message_group_id: id, sender_login: 'bob', message_text: `<p>${text}</p>`,
                                 decrypted_text: text, display_time: '01.01 10:00',
                                 client_timestamp: new Date().toISOString() });
    window.__lastRenderSig = null;
    setMessages(messages.concat([rec('batch-1', 'первое')]));
    // A control whose fields throw when read stands between two good ones.
    const bad = { from: 'bob', get ctrl() { throw new Error('unreadable'); } };
    processControls([
      { from: 'bob', ctrl: { type: 'edit', mgid: 'batch-1', text: 'исправлено', edited_at: 5 } },
      bad,
      { from: 'bob', ctrl: { type: 'played', mgid: 'batch-1' } },
    ], 'bob');
    return {
      text: document.querySelector('#messageContainer [data-mgid="batch-1"] .message-text').textContent,
      played: isPlayed('batch-1'),
    };
  });
  assert.deepEqual(out, { text: 'исправлено', played: true });
});
