// The chat list: background fetches with unread counts and previews (a second device of the
// user included), order, blocking, muting, the swipe and long-press gestures, the selection bar
// and clearing chats for everyone with one failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { invokeOnHost, sleep } from './chat_page.mjs';
import { pair, toasts, watchInvokes } from './chat_pair.mjs';

let h;
let alice;
let bob;

before(async () => {
  h = await Harness.start();
  // New York on both sides of alice's page: shown times must follow the zone, not UTC+3.
  [alice, bob] = await pair(h, 'alice', 'bob', { contextOptions: { timezoneId: 'America/New_York' } });
  await toasts(alice.page);
});
after(async () => { if (h) await h.close(); });

const lastToast = (page) => page.evaluate(() => window.__toasts[window.__toasts.length - 1] || null);

test('a background fetch: 3 received and 1 own from another device make 3 unread and the own preview', async () => {
  // No chat open on alice's page.
  await alice.page.evaluate(() => {
    currentContact = null;
    showWelcomeScreen();
    UNREAD.bob = 0;
    delete CHATPREV.bob;
    saveChatMeta();
  });
  // Bob writes three times, then alice writes once from her laptop, a second device of hers.
  for (const text of ['раз', 'два', 'три']) await invokeOnHost(bob.host, 'chat_send_message', { receiverLogin: 'alice', text });
  const laptop = await h.host('alice-laptop', { newDevice: true });
  await invokeOnHost(laptop, 'login', { login: 'alice', password: 'pw-alice-1' });
  const sent = await invokeOnHost(laptop, 'chat_send_message', { receiverLogin: 'bob', text: 'с ноутбука' });
  // The page's own pull may take some of them first; what counts is what the list ends with.
  await alice.page.evaluate(() => backgroundFetch('bob'));
  await alice.page.waitForFunction(() => UNREAD.bob === 3 && CHATPREV.bob && CHATPREV.bob.mine, null, { timeout: 20000 });
  const out = await alice.page.evaluate(() => ({
    unread: UNREAD.bob, prev: CHATPREV.bob,
    row: document.querySelector('.contact-item[data-login="bob"] .ci-preview').textContent,
    badge: document.querySelector('.contact-item[data-login="bob"] .ci-badge').textContent,
    stored: JSON.parse(localStorage.getItem('orvanta_unread')).bob,
  }));
  assert.equal(out.unread, 3);
  assert.equal(out.prev.t, 'с ноутбука');
  assert.equal(out.prev.mine, true);
  assert.equal(out.prev.mg, sent.message_group_id);
  assert.equal(out.row, 'Вы: с ноутбука');
  assert.equal(out.badge, '3');
  assert.equal(out.stored, 3);

  // A real message from bob while his chat is not open: one more unread, his text the preview.
  await invokeOnHost(bob.host, 'chat_send_message', { receiverLogin: 'alice', text: 'четыре' });
  await alice.page.waitForFunction(() => UNREAD.bob === 4, null, { timeout: 20000 })
    .catch(() => alice.page.evaluate(() => backgroundFetch('bob')));
  assert.deepEqual(await alice.page.evaluate(() => [UNREAD.bob, CHATPREV.bob.t, CHATPREV.bob.mine]), [4, 'четыре', false]);
});

test('previews: a deleted last message is replaced from the cache; an expired one goes without reading it', async () => {
  const page = alice.page;
  const seen = await watchInvokes(page);
  const out = await page.evaluate(async () => {
    currentContact = null;
    // The cache of bob's chat holds the real messages; the preview names one that is then deleted.
    const cached = (await shellBridge.invoke('load_messages_cached', { contactLogin: 'bob' })).messages;
    const last = cached[cached.length - 1];
    CHATPREV.bob = { t: 'удалённое', ts: new Date().toISOString(), mine: false, mg: 'gone-1' };
    MSGDEL['gone-1'] = true;
    const reason = previewStaleReason('bob');
    auditPreviews();
    for (let waited = 0; waited < 20000 && CHATPREV.bob && CHATPREV.bob.mg === 'gone-1'; waited += 50) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const rebuilt = CHATPREV.bob && CHATPREV.bob.mg;
    // A chat with a one-day period whose last message is two days old.
    localStorage.setItem('orvanta_ttl_from_qttl', '1');
    CHATPREV.qttl = { t: 'старое', ts: new Date(Date.now() - 2 * 86400000).toISOString(), mine: false, mg: 'old-1' };
    const reason2 = previewStaleReason('qttl');
    await rebuildPreview('qttl');
    localStorage.removeItem('orvanta_ttl_from_qttl');
    return { reason, rebuilt, want: String(last.message_group_id), reason2, gone: CHATPREV.qttl === undefined };
  });
  await page.unroute('**/__shell/invoke');
  assert.equal(out.reason, 'deleted');
  assert.equal(out.rebuilt, out.want);
  assert.equal(out.reason2, 'expired');
  assert.ok(out.gone);
  const reads = seen.filter((c) => c.cmd === 'load_messages_cached').map((c) => c.args.contactLogin);
  assert.ok(reads.includes('bob'));
  assert.ok(!reads.includes('qttl'), reads.join());
});

test('order: pinned first, then the newest preview; blocked chats left out, the saved chat once', async () => {
  const out = await alice.page.evaluate(() => {
    const real = window.__contactsCache.slice();
    localStorage.setItem('orvanta_pinned_logins', JSON.stringify(['qold']));
    CHATPREV.qnew = { t: 'новое', ts: '2026-03-02T10:00:00Z', mine: false, mg: '' };
    CHATPREV.qmid = { t: 'среднее', ts: '2026-03-01T10:00:00Z', mine: false, mg: '' };
    CHATPREV.qold = { t: 'старое', ts: '2020-01-01T10:00:00Z', mine: false, mg: '' };
    UNREAD.qnew = 150;
    UNREAD.qmid = 0;
    localStorage.setItem('orvanta_blocked', JSON.stringify(['qblk']));
    updateContactsList([{ login: 'qnone' }, { login: 'qmid' }, { login: 'qold' }, { login: 'qblk' }, { login: 'qnew' }, { login: 'alice' }]);
    const order = [...document.querySelectorAll('#contactsList .contact-item')].map((e) => e.dataset.login);
    const badge = (l) => { const b = document.querySelector(`.contact-item[data-login="${l}"] .ci-badge`); return [b.textContent, b.style.display]; };
    const pinIcon = !!document.querySelector('.contact-item[data-login="qold"] .ci-pin svg');
    const badges = [badge('qnew'), badge('qmid')];
    // Blocking the open chat: the list is drawn again without it, and the saved chat once.
    localStorage.removeItem('orvanta_blocked');
    localStorage.removeItem('orvanta_pinned_logins');
    updateContactsList(real);
    selectContact('bob');
    window.blockCurrent();
    const blocked = [...document.querySelectorAll('#contactsList .contact-item')].map((e) => e.dataset.login);
    const still = currentContact && currentContact.login;
    window.blockCurrent();
    const unblocked = [...document.querySelectorAll('#contactsList .contact-item')].map((e) => e.dataset.login);
    return { order, pinIcon, badges, blocked, still, unblocked, stored: localStorage.getItem('orvanta_blocked') };
  });
  assert.deepEqual(out.order, ['alice', 'qold', 'qnew', 'qmid', 'qnone']);
  assert.ok(out.pinIcon);
  assert.deepEqual(out.badges, [['99+', ''], ['0', 'none']]);
  assert.deepEqual(out.blocked, ['alice']);
  assert.equal(out.still, 'bob');
  assert.deepEqual(out.unblocked, ['alice', 'bob']);
  assert.equal(out.stored, '[]');
  const shown = await alice.page.evaluate(() => window.__toasts.slice(-2).map((t) => t.text));
  assert.deepEqual(shown, ['Контакт заблокирован', 'Разблокирован']);
  await alice.page.waitForFunction(() => !window.__loadInFlight);
});

test('mute: the menu item flips it, the badge turns grey, the saved chat hides the item', async () => {
  const out = await alice.page.evaluate(() => {
    UNREAD.bob = 2;
    toggleMuteCurrent();
    const muted = [!!MUTED.bob, document.querySelector('.contact-item[data-login="bob"] .ci-badge').classList.contains('muted'),
                   JSON.parse(localStorage.getItem('orvanta_muted')).bob];
    toggleMuteCurrent();
    const unmuted = [!!MUTED.bob, document.querySelector('.contact-item[data-login="bob"] .ci-badge').classList.contains('muted')];
    applyFavoritesChrome(currentUser);
    const hidden = [...document.querySelectorAll('#chatMenu .chat-menu-item')].filter((i) => i.style.display === 'none').map((i) => i.textContent.trim());
    applyFavoritesChrome('bob');
    const shownAgain = [...document.querySelectorAll('#chatMenu .chat-menu-item')].filter((i) => i.style.display === 'none').length;
    return { muted, unmuted, hidden, shownAgain };
  });
  assert.deepEqual(out.muted, [true, true, true]);
  assert.deepEqual(out.unmuted, [false, false]);
  assert.deepEqual(out.hidden, ['Изменить имя', 'Защитные номера', 'Уведомления', 'Заблокировать', 'Удалить чат']);
  assert.equal(out.shownAgain, 0);
  const shown = await alice.page.evaluate(() => window.__toasts.slice(-2).map((t) => t.text));
  assert.deepEqual(shown, ['Уведомления отключены', 'Уведомления включены']);
});

// drag presses the mouse on a chat's row, moves it by dx in six steps spread over `ms`, reads the
// row's offset and releases; the events are made in the page so that the timing is the page's.
function drag(page, login, dx, ms) {
  return page.evaluate(([l, dist, total]) => new Promise((resolve) => {
    const row = document.querySelector(`.contact-item[data-login="${l}"]`);
    const r = row.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const ev = (type, cx, buttons) => row.dispatchEvent(new PointerEvent(type, {
      bubbles: true, cancelable: true, pointerType: 'mouse', pointerId: 1, button: 0, buttons, clientX: cx, clientY: y,
    }));
    ev('pointerdown', x, 1);
    for (let i = 1; i <= 6; i++) setTimeout(() => ev('pointermove', x + (dist * i) / 6, 1), (total * i) / 6 - 1);
    setTimeout(() => {
      const moved = row.style.transform;
      ev('pointerup', x + dist, 0);
      row.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, clientX: x + dist, clientY: y }));
      resolve(moved);
    }, total);
  }), [login, dx, ms]);
}

test('swipe: 30 px in 200 ms runs the chosen action, slowly it does not, to the right nothing moves', async () => {
  const page = alice.page;
  await page.evaluate(() => {
    localStorage.setItem('orvanta_swipe_act', 'pin');
    localStorage.removeItem('orvanta_pinned_logins');
    updateContactsList([{ login: 'bob' }, { login: 'qa' }, { login: 'qb' }]);
  });
  const fast = await drag(page, 'qa', -30, 200);
  assert.equal(fast, 'translateX(-30px)');
  await sleep(100);
  assert.equal(await page.evaluate(() => isChatPinned('qa')), true);
  assert.deepEqual(await lastToast(page), { text: 'Закреплён', error: false });
  // The click that ends the swipe did not open the chat.
  assert.equal(await page.evaluate(() => currentContact && currentContact.login), 'bob');

  await drag(page, 'qb', -30, 400);
  await sleep(100);
  assert.equal(await page.evaluate(() => isChatPinned('qb')), false);

  const right = await drag(page, 'qb', 60, 100);
  assert.equal(right, '');
  // Far enough, slowly: the action runs.
  await drag(page, 'qb', -60, 500);
  await sleep(100);
  assert.equal(await page.evaluate(() => isChatPinned('qb')), true);
  await page.evaluate(() => { localStorage.removeItem('orvanta_swipe_act'); localStorage.removeItem('orvanta_pinned_logins'); });
});

test('long press and the selection bar: chatWord, the saved chat never selected', async () => {
  const page = alice.page;
  const words = await page.evaluate(() => [1, 2, 3, 5, 11, 12, 14, 21, 22, 25, 101, 111, 112].map((n) => n + ' ' + chatWord(n)));
  assert.deepEqual(words, ['1 чат', '2 чата', '3 чата', '5 чатов', '11 чатов', '12 чатов', '14 чатов', '21 чат', '22 чата',
                           '25 чатов', '101 чат', '111 чатов', '112 чатов']);
  await page.evaluate(() => updateContactsList([{ login: 'bob' }, { login: 'qa' }, { login: 'qb' }, { login: 'qc' }]));
  const press = async (login) => {
    const box = await page.locator(`.contact-item[data-login="${login}"]`).boundingBox();
    await page.mouse.move(box.x + 40, box.y + box.height / 2);
    await page.mouse.down();
    await sleep(600);
    // A loaded page may not have run its hold timer yet; the release must not come first.
    if (login !== 'alice') await page.waitForFunction((l) => chatSel.has(l), login);
    await page.mouse.up();
  };
  await press('alice');
  assert.equal(await page.evaluate(() => chatSel.size), 0);
  await page.evaluate(() => selectContact('bob'));
  await page.waitForFunction(() => !window.__loadInFlight);
  await press('qa');
  // While selecting, a click toggles instead of opening.
  await sleep(400);
  await page.click('.contact-item[data-login="qb"]');
  await page.click('.contact-item[data-login="qc"]');
  const bar = await page.evaluate(() => ({
    sel: [...chatSel].sort(), count: document.querySelector('#chatSelBar .csb-count').textContent,
    tinted: [...document.querySelectorAll('.contact-item.chat-sel')].map((e) => e.dataset.login),
    open: currentContact && currentContact.login,
  }));
  assert.deepEqual(bar.sel, ['qa', 'qb', 'qc']);
  assert.equal(bar.count, '3 чата');
  assert.deepEqual(bar.tinted, ['qa', 'qb', 'qc']);
  assert.equal(bar.open, 'bob');
  const sizes = await page.evaluate(() => {
    const out = [];
    for (const n of [21, 12]) {
      exitChatSelect();
      for (let i = 1; i < n; i++) chatSel.add('x' + i);
      enterChatSelect('qa');
      out.push(document.querySelector('#chatSelBar .csb-count').textContent);
    }
    return out;
  });
  assert.deepEqual(sizes, ['21 чат', '12 чатов']);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => [chatSel.size, !!document.getElementById('chatSelBar')].join()), '0,false');
});

test('clearing two chats for everyone, one of which fails: "Не удалось очистить: 1", both empty on screen', async () => {
  const page = alice.page;
  await page.evaluate(() => {
    updateContactsList([{ login: 'bob' }, { login: 'ghost', display_name: 'Никого нет' }]);
    selectContact('bob');
  });
  await page.waitForFunction(() => !window.__loadInFlight && messages.length > 0, null, { timeout: 20000 });
  await bob.page.evaluate(() => qt.loadMessages('alice'));
  await bob.page.waitForFunction(() => !window.__loadInFlight && messages.length > 0, null, { timeout: 20000 });
  await page.evaluate(() => {
    CHATPREV.ghost = { t: 'привет', ts: new Date().toISOString(), mine: false, mg: '' };
    UNREAD.ghost = 4;
    localStorage.setItem('orvanta_pins_ghost', '[{"m":"x","by":"ghost"}]');
    chatSelClear(['bob', 'ghost', currentUser]);
  });
  assert.equal(await page.textContent('.op-modal .op-title'), 'Очистить чаты (2)?');
  await page.click('.op-modal button:has-text("Очистить у всех")');
  await page.waitForFunction(() => window.__toasts.some((t) => t.text.indexOf('Не удалось очистить') === 0), null, { timeout: 20000 });
  const out = await page.evaluate(() => ({
    toast: window.__toasts[window.__toasts.length - 1],
    shown: document.querySelectorAll('#messageContainer .message').length,
    messages: messages.length,
    prev: [CHATPREV.bob || null, CHATPREV.ghost || null],
    unread: [UNREAD.bob, UNREAD.ghost],
    pins: localStorage.getItem('orvanta_pins_ghost'),
    modal: !!document.querySelector('.op-modal'),
  }));
  assert.deepEqual(out.toast, { text: 'Не удалось очистить: 1', error: true });
  assert.equal(out.shown, 0);
  assert.equal(out.messages, 0);
  assert.deepEqual(out.prev, [null, null]);
  assert.deepEqual(out.unread, [0, 0]);
  assert.equal(out.pins, null);
  assert.equal(out.modal, false);
  // Bob's side is cleared too.
  await bob.page.waitForFunction(() => messages.length === 0, null, { timeout: 20000 });
});

test('someone who is not a contact writes: a row of its own until added, blocked or deleted', async () => {
  const page = alice.page;
  const carol = await h.host('carol');
  await invokeOnHost(carol, 'register', { login: 'carol', username: '', password: 'pw-carol-1' });
  await invokeOnHost(carol, 'login', { login: 'carol', password: 'pw-carol-1' });
  // The notice of the message fetches it; a fetch of the test's own makes sure one comes after it.
  const write = async (text) => {
    await invokeOnHost(carol, 'chat_send_message', { receiverLogin: 'alice', text });
    await page.evaluate(() => backgroundFetch('carol'));
  };
  const row = '.contact-item[data-login="carol"]';
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('orvanta_strangers') || '[]'));
  const rowGone = () => page.waitForFunction((sel) => !document.querySelector(sel), row);

  // The message brings the row, named by the login, with its preview.
  await write('привет от carol');
  await page.waitForSelector(row);
  assert.equal(await page.textContent(`${row} .contact-name`), 'carol');
  await page.waitForFunction((sel) => document.querySelector(`${sel} .ci-preview`)?.textContent === 'привет от carol', row);
  assert.deepEqual(await stored(), ['carol']);

  // It survives a reload, and the chat opens with the message, its time in the page's zone.
  await page.reload();
  await page.waitForFunction(() => currentUser === 'alice');
  await toasts(page);
  await page.waitForSelector(row);
  await page.evaluate(() => selectContact('carol'));
  await page.waitForFunction(() => messages.some((m) => m.decrypted_text === 'привет от carol'));
  const times = await page.evaluate(() => {
    const m = messages.find((x) => x.decrypted_text === 'привет от carol');
    const d = new Date(m.client_timestamp);
    const two = (n) => String(n).padStart(2, '0');
    return {
      bubble: document.querySelector(`[data-mgid="${m.message_group_id}"] .ts-time`).textContent,
      local: `${two(d.getDate())}.${two(d.getMonth() + 1)} ${two(d.getHours())}:${two(d.getMinutes())}`,
      zone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    };
  });
  assert.equal(times.zone, 'America/New_York');
  assert.equal(times.bubble, times.local);

  // Deleting the chat takes the row away.
  await page.evaluate(() => qt.deleteChat('carol'));
  await rowGone();
  assert.deepEqual(await stored(), []);

  // Written to again: back; blocked: gone, and unblocking does not bring it back.
  await write('это снова carol');
  await page.waitForSelector(row);
  await page.evaluate(() => { selectContact('carol'); blockCurrent(); });
  await rowGone();
  assert.deepEqual(await stored(), []);
  await page.evaluate(() => { toggleBlock('carol'); refreshContacts(); });
  assert.equal(await page.$(row), null);

  // Written to once more, then added: a contact's row, nothing stored any more.
  await write('и ещё раз');
  await page.waitForSelector(row);
  await page.evaluate(() => qt.addContact('carol'));
  await page.waitForFunction(() => contacts.carol && !contacts.carol.__stranger);
  assert.deepEqual(await stored(), []);
  assert.ok(await page.$(row));
});

test('a record cached in another zone shows its time in the page\'s zone', async () => {
  // Written while the machine was at UTC+3; the page is in New York now (UTC−4 on that day).
  const shown = await alice.page.evaluate(() => buildTimestamp({
    message_group_id: 'tz-1', sender_login: 'bob', client_timestamp: '2026-03-10T15:30:00Z', display_time: '10.03 18:30',
  }).querySelector('.ts-time').textContent);
  assert.equal(shown, '10.03 11:30');
});

test('no page errors', () => {
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
