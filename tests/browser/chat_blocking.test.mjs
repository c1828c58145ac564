// Blocking a contact on this device: its messages are still fetched and kept by the back end,
// but they are not shown, counted or notified, and no receipt or other control goes back to it
// while it is blocked; the chat menu offers "Разблокировать", and unblocking shows what came.
// What the user did meanwhile is owed: it goes once the contact is unblocked, from the menu or
// from Settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { invokeOnHost, until } from './chat_page.mjs';
import { pair, toasts } from './chat_pair.mjs';

let h;
let alice;
let bob;
// Every command alice's page sends, with the text of its answer.
const seen = [];
// While set, alice's fetches fail.
let failFetch = false;

before(async () => {
  h = await Harness.start();
  [alice, bob] = await pair(h, 'alice', 'bob');
  await toasts(alice.page);
  await alice.page.route('**/__shell/invoke', async (route) => {
    let req = {};
    try { req = JSON.parse(route.request().postData() || '{}'); } catch { /* not ours */ }
    if (failFetch && req.cmd === 'fetch_new_messages') {
      seen.push({ cmd: req.cmd, args: req.args || {}, out: '' });
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'сеть недоступна' }) });
    }
    const response = await route.fetch();
    const body = await response.text();
    seen.push({ cmd: req.cmd, args: req.args || {}, out: body });
    await route.fulfill({ response, body });
  });
  // A notification the page decides to send is recorded, whatever the window's focus.
  await alice.page.evaluate(() => {
    window.__notes = [];
    window.notifyNewMessage = function () { window.__notes.push(Date.now()); };
  });
});
after(async () => {
  // A command still passing through the recorder finishes before the browser goes: its answer
  // would be gone under it.
  if (alice) await alice.page.unrouteAll({ behavior: 'wait' });
  if (h) await h.close();
});

const ap = () => alice.page;
// Ids of what alice did while bob was blocked: a message she read, her own message she edited.
let owedRead = '';
let owedEdit = '';
const toBob = (type) => seen.filter((c) => c.cmd === 'send_control' && c.args.receiverLogin === 'bob' && c.args.ctrl.type === type)
  .map((c) => c.args.ctrl);

// bobSees waits until bob's open chat with alice shows `text`, pulling it meanwhile.
async function bobSees(text) {
  await until(async () => {
    await bob.page.evaluate(() => pullNewMessages());
    return bob.page.evaluate((t) => document.getElementById('messageContainer').textContent.includes(t), text);
  }, `bob's chat showing "${text}"`);
}
const notes = () => ap().evaluate(() => window.__notes.length);
const controlsToBob = () => seen.filter((c) => c.cmd === 'send_control' && c.args.receiverLogin === 'bob')
  .map((c) => c.args.ctrl.type);

// fetched waits until a fetch of alice's page has brought `text` back, then lets the page finish
// with that answer.
async function fetched(text) {
  for (let i = 0; i < 1200 && !seen.some((c) => c.cmd === 'fetch_new_messages' && c.out.includes(text)); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(seen.some((c) => c.cmd === 'fetch_new_messages' && c.out.includes(text)), `no fetch brought "${text}"`);
  await ap().evaluate(() => new Promise((r) => setTimeout(r, 50)));
}

async function menuLabel() {
  await ap().click('.chat-menu-btn');
  const label = await ap().textContent('#chatMenu .chat-menu-item.delete');
  await ap().click('.chat-menu-btn');
  return label.trim();
}

test('before blocking a message from bob is shown and notified', async () => {
  await invokeOnHost(bob.host, 'chat_send_message', { receiverLogin: 'alice', text: 'до блокировки' });
  await ap().waitForFunction(() => messages.some((m) => m.decrypted_text === 'до блокировки'), null, { timeout: 60000 });
  assert.ok(await notes() >= 1);
  assert.equal(await menuLabel(), 'Заблокировать');
});

test('blocked: fetched and kept, but not shown, counted or notified; nothing goes to bob', async () => {
  await ap().click('.chat-menu-btn');
  await ap().click('#chatMenu .chat-menu-item.delete');
  assert.equal(await ap().evaluate(() => window.__toasts[window.__toasts.length - 1].text), 'Контакт заблокирован');
  const label = await menuLabel();
  const before = seen.length;
  const noted = await notes();

  // Bob's chat open: his message is fetched and kept, the list does not take it.
  await invokeOnHost(bob.host, 'chat_send_message', { receiverLogin: 'alice', text: 'в открытый чат' });
  await fetched('в открытый чат');
  const open = await ap().evaluate(async () => ({
    listed: messages.some((m) => m.decrypted_text === 'в открытый чат'),
    drawn: document.getElementById('messageContainer').textContent.includes('в открытый чат'),
    kept: (await shellBridge.invoke('load_messages_cached', { contactLogin: 'bob' })).messages
      .some((m) => m.decrypted_text === 'в открытый чат'),
    unread: UNREAD.bob || 0,
  }));
  assert.deepEqual(open, { listed: false, drawn: false, kept: true, unread: 0 });

  // A fetch that fails falls back to loading the whole chat: what was held back stays hidden.
  failFetch = true;
  await ap().evaluate(() => pullNewMessages());
  failFetch = false;
  await ap().waitForFunction(() => !window.__loadInFlight);
  const reloaded = await ap().evaluate(() => document.getElementById('messageContainer').textContent);
  assert.ok(reloaded.includes('до блокировки'), 'the chat was drawn again');
  assert.ok(!reloaded.includes('в открытый чат'), 'the fallback drew what blocking held back');

  // No chat open: the background fetch keeps it and counts nothing.
  await ap().evaluate(() => { currentContact = null; });
  await invokeOnHost(bob.host, 'chat_send_message', { receiverLogin: 'alice', text: 'в закрытый чат' });
  await fetched('в закрытый чат');
  assert.equal(await ap().evaluate(() => UNREAD.bob || 0), 0);
  assert.equal(await notes(), noted);

  // What would tell bob anything: receipts, played marks, the auto-delete period, an edit, a call.
  const calls = await ap().evaluate(async () => {
    currentContact = contacts.bob;   // back to the chat as it was left, without a reload
    document.hasFocus = () => true;
    const theirs = messages.filter((m) => m.sender_login === 'bob').map((m) => String(m.message_group_id));
    await markChatReadAll('bob');
    // Read while blocked (whatever was told before).
    delete READSENT[theirs[0]];
    __readVisible[theirs[0]] = true;
    commitReadVisible();
    markPlayed(theirs[0], true);
    localStorage.setItem('orvanta_autodelete_days', '3');
    await syncTtlToPeer('bob');
    localStorage.removeItem('orvanta_autodelete_days');
    const mine = (await shellBridge.invoke('chat_send_message', { receiverLogin: 'bob', text: 'моё' })).message_group_id;
    window.__editDraft = { mgid: mine };
    commitEdit('моё, исправленное');
    togglePin(mine);
    const rang = [];
    const real = window.__handleCallControl;
    window.__handleCallControl = (from, signal) => rang.push(signal.kind);
    processControls([{ from: 'bob', ctrl: { type: 'call', call: { kind: 'offer', callId: 'cl_1', mode: 'audio', sdp: 'v=0' } } }], 'bob');
    window.__handleCallControl = real;
    await new Promise((r) => setTimeout(r, 300));
    return { rang, read: theirs[0], mine };
  });
  owedRead = calls.read;
  owedEdit = calls.mine;
  assert.deepEqual(calls.rang, []);
  assert.deepEqual(seen.slice(before).filter((c) => c.cmd === 'send_control' && c.args.receiverLogin === 'bob')
    .map((c) => c.args.ctrl.type), []);
  assert.equal(label, 'Разблокировать');
});

test('unblocked: the menu offers blocking again, what came meanwhile shows, receipts go', async () => {
  assert.equal(await menuLabel(), 'Разблокировать');
  await ap().click('.chat-menu-btn');
  await ap().click('#chatMenu .chat-menu-item.delete');
  assert.equal(await ap().evaluate(() => window.__toasts[window.__toasts.length - 1].text), 'Разблокирован');
  await ap().waitForFunction(() => ['в открытый чат', 'в закрытый чат']
    .every((t) => document.getElementById('messageContainer').textContent.includes(t)), null, { timeout: 60000 });
  assert.equal(await menuLabel(), 'Заблокировать');
  // What alice did while bob was blocked goes to him, and his chat shows her edit.
  await until(() => ['edit', 'pin', 'played', 'perms', 'cleanup'].every((t) => controlsToBob().includes(t)),
              'the owed controls');
  await until(() => toBob('read').some((c) => c.mgids.includes(owedRead)), 'the owed read receipt');
  assert.deepEqual(toBob('pin'), [{ type: 'pin', mgid: owedEdit, pinned: true }]);
  await bobSees('моё, исправленное');
  await ap().evaluate(() => markChatReadAll('bob'));
  assert.ok(controlsToBob().includes('read'), controlsToBob().join());
  // A new message notifies again.
  const noted = await notes();
  await invokeOnHost(bob.host, 'chat_send_message', { receiverLogin: 'alice', text: 'после' });
  await ap().waitForFunction((n) => window.__notes.length > n, noted, { timeout: 60000 });
});

test('unblocked from Settings: what was owed goes when the chat page starts again', async () => {
  await ap().evaluate(() => blockCurrent());
  const mine = await ap().evaluate(async () => {
    const id = (await shellBridge.invoke('chat_send_message', { receiverLogin: 'bob', text: 'второе' })).message_group_id;
    window.__editDraft = { mgid: id };
    commitEdit('второе, исправленное');
    return id;
  });
  await bobSees('второе');
  assert.ok(!toBob('edit').some((c) => c.mgid === mine), 'nothing went while blocked');
  // The settings page's unblocking: the stored list loses bob, nothing else runs.
  await ap().evaluate(() => localStorage.setItem('orvanta_blocked', JSON.stringify(blockedList().filter((l) => l !== 'bob'))));
  await ap().reload();
  await ap().waitForFunction(() => currentUser === 'alice');
  await until(() => toBob('edit').some((c) => c.mgid === mine), 'the owed edit');
  await bobSees('второе, исправленное');
});

test('no page errors', () => {
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
