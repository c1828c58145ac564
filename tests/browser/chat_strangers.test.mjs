// Messages from someone who is not a contact, and a contact list that could not be loaded: a
// stranger who wrote before the contacts came still gets a row; a failed load is asked again and
// makes no contact a stranger, nor the privacy settings sent; the chat menu deletes a chat, and
// clearing a stranger's chat leaves no row behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { invokeOnHost } from './chat_page.mjs';
import { pair, toasts } from './chat_pair.mjs';

let h;
let alice;
let bob;
let carol;

before(async () => {
  h = await Harness.start();
  [alice, bob] = await pair(h, 'alice', 'bob');
  carol = await h.host('carol');
  await invokeOnHost(carol, 'register', { login: 'carol', username: '', password: 'pw-carol-1' });
  await invokeOnHost(carol, 'login', { login: 'carol', password: 'pw-carol-1' });
});
after(async () => {
  if (alice) await alice.page.unrouteAll({ behavior: 'wait' });
  if (h) await h.close();
});

const ap = () => alice.page;
const row = (login) => `.contact-item[data-login="${login}"]`;
const stored = () => ap().evaluate(() => JSON.parse(localStorage.getItem('orvanta_strangers') || '[]'));

// holdInit makes alice's page wait for each chat_init answer until `release` is called; `edit`
// may change the answer's value. Resolves with the recorded commands.
async function holdInit(edit = (v) => v) {
  const seen = [];
  const gate = {};
  gate.held = new Promise((resolve) => { gate.release = resolve; });
  await ap().route('**/__shell/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    seen.push(body);
    if (body.cmd !== 'chat_init') return route.continue();
    await gate.held;
    const response = await route.fetch();
    const answer = await response.json();
    if (answer.ok) answer.value = edit(answer.value, seen.filter((c) => c.cmd === 'chat_init').length);
    return route.fulfill({ response, body: JSON.stringify(answer) });
  });
  return { seen, gate };
}

test('a stranger who writes before the contacts have come gets a row when they come', async () => {
  const { gate } = await holdInit();
  await ap().reload();
  await invokeOnHost(carol, 'chat_send_message', { receiverLogin: 'alice', text: 'пока список грузится' });
  // The message's notice, as the page hears it before chat_init answers.
  await ap().waitForFunction(() => typeof backgroundFetch === 'function');
  await ap().evaluate(() => backgroundFetch('carol'));
  assert.equal(await ap().evaluate(() => window.__contactsCache), undefined, 'chat_init was still held');
  gate.release();
  await ap().waitForSelector(row('carol'));
  await ap().waitForFunction((sel) => document.querySelector(`${sel} .ci-preview`)?.textContent === 'пока список грузится',
                             row('carol'));
  assert.deepEqual(await stored(), ['carol']);
  await ap().unroute('**/__shell/invoke');
});

test('the chat menu deletes a chat; clearing a stranger\'s chat leaves no row', async () => {
  await toasts(ap());
  await ap().evaluate(() => selectContact('carol'));
  await ap().click('.chat-menu-btn');
  await ap().click('#chatMenu .chat-menu-item:has-text("Удалить чат")');
  await ap().click('#deleteConfirmModal .modal-btn.delete');
  await ap().waitForFunction((sel) => !document.querySelector(sel), row('carol'));
  assert.deepEqual(await stored(), []);

  // Written to again: the row is back; "Очистить чат" empties it and takes the row away.
  await invokeOnHost(carol, 'chat_send_message', { receiverLogin: 'alice', text: 'снова carol' });
  await ap().evaluate(() => backgroundFetch('carol'));
  await ap().waitForSelector(row('carol'));
  await ap().evaluate(() => selectContact('carol'));
  await ap().waitForFunction(() => !window.__loadInFlight && messages.some((m) => m.decrypted_text === 'снова carol'));
  await ap().click('.chat-menu-btn');
  await ap().click('#chatMenu .chat-menu-item:has-text("Очистить чат")');
  await ap().click('.op-modal .op-btn.danger');
  await ap().waitForFunction((sel) => !document.querySelector(sel), row('carol'));
  assert.deepEqual(await stored(), []);
  await ap().reload();
  await ap().waitForFunction(() => currentUser === 'alice' && !!window.__contactsCache);
  assert.equal(await ap().$(row('carol')), null);
});

test('a contact list that could not be loaded is asked again; nobody becomes a stranger', async () => {
  await ap().evaluate(() => {
    localStorage.setItem('orvanta_priv_dirty', '1700000000000');
    localStorage.setItem('orvanta_priv_sent', '1600000000000');
  });
  // The first answer is the back end's for a list it could not load.
  const { seen, gate } = await holdInit((value, nth) => (nth === 1 ? { ...value, contacts: [], contacts_loaded: false } : value));
  gate.release();
  await ap().reload();
  await ap().waitForFunction(() => currentUser === 'alice');
  // Bob writes while the page has no list.
  await invokeOnHost(bob.host, 'chat_send_message', { receiverLogin: 'alice', text: 'без списка' });
  await ap().evaluate(() => backgroundFetch('bob'));
  const meanwhile = await ap().evaluate(() => ({
    strangers: JSON.parse(localStorage.getItem('orvanta_strangers') || '[]'),
    sent: localStorage.getItem('orvanta_priv_sent'),
  }));
  assert.deepEqual(meanwhile, { strangers: [], sent: '1600000000000' });
  assert.deepEqual(seen.filter((c) => c.cmd === 'send_control'), []);

  // Asked again: the list comes, bob is a contact with his row, and the settings go to him.
  await ap().waitForSelector(row('bob'));
  assert.ok(seen.filter((c) => c.cmd === 'chat_init').length >= 2);
  assert.equal(await ap().evaluate(() => !!contacts.bob && !contacts.bob.__stranger), true);
  await ap().waitForFunction(() => localStorage.getItem('orvanta_priv_sent') === '1700000000000');
  assert.deepEqual(seen.filter((c) => c.cmd === 'send_control').map((c) => [c.args.receiverLogin, c.args.ctrl.type]),
                   [['bob', 'perms'], ['bob', 'cleanup']]);
  assert.deepEqual(await stored(), []);
  await ap().unroute('**/__shell/invoke');
});

test('no page errors', () => {
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
