// Message actions between two people: the edit window and edits reaching the peer, pins and
// who may remove them, deleting a mixed selection for everyone (and its failures), forwarding
// a file whose key is gone, the in-chat search, the link schemes and the bubble radius rule.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { sleep, until } from './chat_page.mjs';
import { pair, toasts, watchInvokes } from './chat_pair.mjs';

let h;
let alice;
let bob;

before(async () => {
  h = await Harness.start();
  [alice, bob] = await pair(h, 'alice', 'bob');
  await toasts(alice.page);
  await toasts(bob.page);
});
after(async () => { if (h) await h.close(); });

// send writes a text from one page and waits until the other page's open chat lists it;
// resolves with its message_group_id.
async function send(from, to, text) {
  await from.page.evaluate(([login, t]) => qt.sendMessage(login, t), [to.user, text]);
  const mgid = await from.page.evaluate((t) => messages.find((m) => m.decrypted_text === t)?.message_group_id, text);
  assert.ok(mgid, `sent ${text}`);
  await to.page.waitForFunction((id) => messages.some((m) => m.message_group_id === id), mgid, { timeout: 25000 })
    .catch(() => to.page.evaluate(() => pullNewMessages()));
  await to.page.waitForFunction((id) => messages.some((m) => m.message_group_id === id), mgid, { timeout: 60000 });
  return mgid;
}

const ctxLabels = (page, id, viaMouse) => page.evaluate(([mgid, mouse]) => {
  openCtx(mgid, 100, 100, mouse);
  const labels = [...document.querySelectorAll('#msgCtxMenu.show .ctx-item')].map((e) => e.textContent.trim());
  closeCtx();
  return labels;
}, [id, viaMouse]);

test('edit window and edits: unread always, read only within 2 minutes; an edit reaches the peer', async () => {
  const table = await alice.page.evaluate(() => {
    const at = (ms) => new Date(Date.now() - ms).toISOString();
    const cases = [
      ['own, unread, an hour ago', { sender_login: 'alice', message_group_id: 'w1', client_timestamp: at(3600000) }, false, true],
      ['own, read, 3 minutes ago', { sender_login: 'alice', message_group_id: 'w2', client_timestamp: at(180000) }, true, false],
      ['own, read, 1 minute ago', { sender_login: 'alice', message_group_id: 'w3', client_timestamp: at(60000) }, true, true],
      ['own, read, only a server time', { sender_login: 'alice', message_group_id: 'w4', timestamp: at(30000) }, true, true],
      ['own, read, no time', { sender_login: 'alice', message_group_id: 'w5' }, true, false],
      ['received', { sender_login: 'bob', message_group_id: 'w6', client_timestamp: at(1000) }, false, false],
    ];
    return cases.map(([name, m, read, want]) => {
      if (read) MSGREAD[m.message_group_id] = true;
      return [name, withinEditWindow(m), want];
    });
  });
  for (const [name, got, want] of table) assert.equal(got, want, name);

  const mgid = await send(alice, bob, 'до правки');
  const mouse = await ctxLabels(alice.page, mgid, true);
  assert.deepEqual(mouse, ['Ответить', 'Копировать', 'Переслать', 'Закрепить', 'Изменить', 'Выбрать', 'Удалить']);
  // Opened by a touch press: no "Выбрать".
  assert.deepEqual(await ctxLabels(alice.page, mgid, false), ['Ответить', 'Копировать', 'Переслать', 'Закрепить', 'Изменить', 'Удалить']);
  // The contact's message offers no edit.
  const theirs = await send(bob, alice, 'от боба');
  assert.ok(!(await ctxLabels(alice.page, theirs, true)).includes('Изменить'));
  const readLong = await alice.page.evaluate((id) => {
    MSGREAD[id] = true;
    messages.find((m) => m.message_group_id === id).client_timestamp = new Date(Date.now() - 180000).toISOString();
    openCtx(id, 10, 10, true);
    const labels = [...document.querySelectorAll('#msgCtxMenu .ctx-item')].map((e) => e.textContent.trim());
    closeCtx();
    delete MSGREAD[id];
    return labels;
  }, mgid);
  assert.ok(!readLong.includes('Изменить'));

  // An empty edit changes and sends nothing.
  const seen = await watchInvokes(alice.page);
  await alice.page.evaluate((id) => { startEdit(id); commitEdit('   '); }, mgid);
  assert.equal(await alice.page.evaluate((id) => [MSGEDIT[id], window.__editDraft].join(), mgid), ',');
  assert.deepEqual(seen.filter((c) => c.cmd === 'send_control'), []);

  // Through the composer: the edit shows here and at bob's.
  await alice.page.evaluate((id) => startEdit(id), mgid);
  assert.equal(await alice.page.inputValue('#messageInput'), 'до правки');
  assert.equal(await alice.page.textContent('#replyBar .rb-title'), 'Редактирование');
  await alice.page.fill('#messageInput', 'после правки');
  await alice.page.press('#messageInput', 'Enter');
  const mine = await alice.page.evaluate((id) => document.querySelector(`[data-mgid="${id}"] .message-text`).textContent, mgid);
  assert.equal(mine, 'после правки');
  // Read receipts for bob's message may go out meanwhile: only the edit controls count.
  await until(() => seen.some((c) => c.cmd === 'send_control' && c.args.ctrl?.type === 'edit'), 'the edit control');
  const edits = seen.filter((c) => c.cmd === 'send_control' && c.args.ctrl?.type === 'edit').map((c) => c.args);
  assert.equal(edits.length, 1);
  assert.equal(edits[0].receiverLogin, 'bob');
  assert.equal(edits[0].ctrl.text, 'после правки');
  await alice.page.unroute('**/__shell/invoke');
  await bob.page.waitForFunction((id) => document.querySelector(`[data-mgid="${id}"] .message-text`)?.textContent === 'после правки'
    && document.querySelector(`[data-mgid="${id}"] .edited-mark`), mgid, { timeout: 25000 });
});

test('pins: a pin made by the contact cannot be removed here, and goes when the contact unpins', async () => {
  const mgid = await send(alice, bob, 'закрепи меня');
  await bob.page.evaluate((id) => togglePin(id), mgid);
  assert.deepEqual(await bob.page.evaluate(() => pinsOf('alice')), [{ m: mgid, by: 'bob' }]);
  await alice.page.waitForFunction((id) => pinsOf('bob').some((p) => p.m === id), mgid, { timeout: 25000 });
  const labels = await ctxLabels(alice.page, mgid, true);
  assert.ok(!labels.includes('Закрепить') && !labels.includes('Открепить'), labels.join());
  const shown = await alice.page.evaluate((id) => {
    togglePin(id);
    return {
      pins: pinsOf('bob'), toast: window.__toasts[window.__toasts.length - 1],
      bar: document.getElementById('pinBar').classList.contains('show'),
      barText: document.querySelector('#pinBar .pb-text').textContent,
      note: document.querySelector('#messageContainer .pin-event')?.textContent,
    };
  }, mgid);
  assert.deepEqual(shown.pins, [{ m: mgid, by: 'bob' }]);
  assert.deepEqual(shown.toast, { text: 'Открепить может только закрепивший', error: true });
  assert.ok(shown.bar);
  assert.equal(shown.barText, 'закрепи меня');
  assert.equal(shown.note, 'bob закрепил(а) «закрепи меня»');
  // Alice's own pin is hers to remove.
  const own = await alice.page.evaluate(() => {
    const id = messages.find((m) => m.sender_login === 'bob').message_group_id;
    togglePin(id);
    const after = pinsOf('bob').map((p) => p.by);
    const label = (() => { openCtx(id, 5, 5, true); const l = [...document.querySelectorAll('#msgCtxMenu .ctx-item')].map((e) => e.textContent.trim()); closeCtx(); return l; })();
    togglePin(id);
    return { after, label, left: pinsOf('bob').map((p) => p.by) };
  });
  assert.deepEqual(own.after, ['bob', 'alice']);
  assert.ok(own.label.includes('Открепить'));
  assert.deepEqual(own.left, ['bob']);

  await bob.page.evaluate((id) => togglePin(id), mgid);
  await alice.page.waitForFunction(() => pinsOf('bob').length === 0, null, { timeout: 25000 });
  assert.equal(await alice.page.evaluate(() => document.getElementById('pinBar').classList.contains('show')), false);
});

test('delete for everyone of a mixed selection: 3 deletes, 1 control, all gone at once', async () => {
  const a1 = await send(alice, bob, 'удалить раз');
  const a2 = await send(alice, bob, 'удалить два');
  const b1 = await send(bob, alice, 'удалить его');
  const seen = await watchInvokes(alice.page);
  const shown = await alice.page.evaluate(() => window.__toasts.length);
  await alice.page.evaluate(([x, y, z]) => { enterSelect(x); toggleSelect(y); toggleSelect(z); }, [a1, a2, b1]);
  assert.equal(await alice.page.textContent('#selHeader .sh-count'), 'Выбрано 3');
  await alice.page.click('#selHeader .sh-delete');
  assert.equal(await alice.page.textContent('.op-modal .op-title'), 'Удалить сообщения (3)?');
  await alice.page.check('#delAll');
  await alice.page.click('.op-modal button:has-text("Удалить")');
  await alice.page.waitForFunction(() => !document.getElementById('selHeader'), null, { timeout: 20000 });
  await alice.page.unroute('**/__shell/invoke');
  const deletes = seen.filter((c) => c.cmd === 'delete_message_all').map((c) => c.args.messageGroupId);
  const controls = seen.filter((c) => c.cmd === 'send_control' && c.args.ctrl.type === 'delete').map((c) => c.args);
  assert.deepEqual(deletes, [a1, a2, b1]);
  assert.deepEqual(controls, [{ receiverLogin: 'bob', ctrl: { type: 'delete', mgid: b1 } }]);
  const left = await alice.page.evaluate((ids) => ids.filter((id) => document.querySelector(`[data-mgid="${id}"]`)), [a1, a2, b1]);
  assert.deepEqual(left, []);
  assert.deepEqual(await alice.page.evaluate((k) => window.__toasts.slice(k).filter((t) => t.error), shown), []);
  // Gone at bob's too.
  await bob.page.waitForFunction((ids) => ids.every((id) => !document.querySelector(`[data-mgid="${id}"]`)), [a1, a2, b1],
                                 { timeout: 25000 });
});

test('a failed delete for everyone is shown as an error; the local copy still goes', async () => {
  const out = await alice.page.evaluate(() => {
    const now = new Date().toISOString();
    messages.push({ id: 'd1', message_group_id: 'fail-1', sender_login: 'alice', message_text: '<p>x</p>', client_timestamp: now },
                  { id: 'd2', message_group_id: 'fail-2', sender_login: 'alice', message_text: '<p>y</p>', client_timestamp: now });
    window.__lastRenderSig = null;
    displayMessages(messages);
    return window.__toasts.length;
  });
  let n = 0;
  await alice.page.route('**/__shell/invoke', (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd !== 'delete_message_all') return route.continue();
    const answer = n++ === 0 ? { ok: false, error: 'нет связи с сервером' } : { ok: true, value: { success: false } };
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
  });
  await alice.page.evaluate(() => openDelete(['fail-1', 'fail-2']));
  await alice.page.check('#delAll');
  await alice.page.click('.op-modal button:has-text("Удалить")');
  await alice.page.waitForFunction((k) => window.__toasts.length > k, out, { timeout: 60000 });
  await alice.page.unroute('**/__shell/invoke');
  assert.deepEqual(await alice.page.evaluate(() => window.__toasts[window.__toasts.length - 1]),
                   { text: 'Не удалось удалить у всех: 2', error: true });
  assert.deepEqual(await alice.page.evaluate(() => [isDeleted('fail-1'), isDeleted('fail-2'), !!document.querySelector('[data-mgid="fail-1"]')]),
                   [true, true, false]);
});

test('forwarding a picture whose file key is gone sends its summary as text with the forward reference', async () => {
  const seen = await watchInvokes(alice.page);
  const shown = await alice.page.evaluate(() => window.__toasts.length);
  await alice.page.evaluate(() => {
    messages.push({ id: 777, message_group_id: 'fwd-pic', sender_login: 'bob', has_file: 1, is_image_only: true, message_text: '',
                    client_timestamp: new Date().toISOString(), display_time: '01.01 10:00',
                    file_info: { id: 987654321, name: 'p.jpg', type: 'image/jpeg' } });
    window.__lastRenderSig = null;
    displayMessages(messages);
    openForward(['fwd-pic']);
  });
  const entries = await alice.page.evaluate(() => [...document.querySelectorAll('.op-modal .fwd-item')].map((e) => e.dataset.login).sort());
  assert.deepEqual(entries, ['alice', 'bob']);
  await alice.page.click('.op-modal .fwd-item[data-login="bob"]');
  await alice.page.waitForFunction((k) => window.__toasts.length > k, shown, { timeout: 20000 });
  await alice.page.unroute('**/__shell/invoke');
  const calls = seen.filter((c) => ['forward_file', 'chat_send_message'].includes(c.cmd)).map((c) => [c.cmd, c.args]);
  const ref = { sender: 'bob', name: 'bob', avatar: null };
  assert.deepEqual(calls, [
    ['forward_file', { receiverLogin: 'bob', fileId: 987654321, sender: 'bob', forwardFrom: ref }],
    ['chat_send_message', { receiverLogin: 'bob', text: 'Фото', forwardFrom: ref }],
  ]);
  assert.deepEqual(await alice.page.evaluate(() => window.__toasts[window.__toasts.length - 1]), { text: 'Переслано', error: false });
  // Bob sees a forwarded text; alice's open chat is the one forwarded to, and shows it at once.
  assert.equal(await alice.page.evaluate(() => messages.filter((m) => m.decrypted_text === 'Фото').length), 1);
  await bob.page.waitForFunction(() => [...document.querySelectorAll('#messageContainer .fwd-head')]
    .some((e) => e.textContent === 'Переслано отbob'), null, { timeout: 25000 });
});

test('forwarding the user\'s own message names the user, not "Вы", and the open chat shows it', async () => {
  const mgid = await send(alice, bob, 'моё для пересылки');
  const seen = await watchInvokes(alice.page);
  const shown = await alice.page.evaluate(() => window.__toasts.length);
  await alice.page.evaluate((id) => openForward([id]), mgid);
  await alice.page.click('.op-modal .fwd-item[data-login="bob"]');
  await alice.page.waitForFunction((k) => window.__toasts.length > k, shown, { timeout: 20000 });
  await alice.page.unroute('**/__shell/invoke');
  const refs = seen.filter((c) => c.cmd === 'chat_send_message').map((c) => c.args.forwardFrom);
  assert.deepEqual(refs, [{ sender: 'alice', name: 'alice', avatar: null }]);
  const named = () => [...document.querySelectorAll('#messageContainer .fwd-head')].some((e) => e.textContent === 'Переслано отalice');
  assert.ok(await alice.page.evaluate(named), 'the forward is in the open chat');
  await bob.page.waitForFunction(named, null, { timeout: 25000 }).catch(() => bob.page.evaluate(() => pullNewMessages()));
  await bob.page.waitForFunction(named, null, { timeout: 60000 });
});

test('search in the chat: "a" with 5 hits shows 5/5, Enter goes to the oldest', async () => {
  const page = alice.page;
  await page.evaluate(() => {
    const texts = ['banana', 'nothing', 'Apple', 'cat', 'xyz', 'data', 'grape'];
    const list = texts.map((t, i) => ({ id: 900 + i, message_group_id: 's-' + i, sender_login: i % 2 ? 'alice' : 'bob',
                                        decrypted_text: t, message_text: `<p>${t}</p>`, display_time: '01.01 10:00',
                                        client_timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString() }));
    window.__lastRenderSig = null;
    setMessages(list);
  });
  await page.click('#btnChatSearch');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'csInput');
  await page.keyboard.type('a');
  await page.waitForFunction(() => document.getElementById('csCount').textContent !== '', null, { timeout: 60000 });
  assert.equal(await page.textContent('#csCount'), '5/5');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#csCount'), '1/5');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.search-hit')].map((e) => e.dataset.mgid)), ['s-0']);
  await page.click('#csPrev');
  assert.equal(await page.textContent('#csCount'), '5/5');
  await page.click('#csClose');
  assert.equal(await page.isVisible('#chatSearchBar'), false);
});

test('links: web links to the link window or the browser, mail and phone to the system, other schemes refused', async () => {
  const page = alice.page;
  const popups = [];
  await alice.context.route('https://example.org/**', (route) => route.fulfill({ contentType: 'text/plain', body: 'ok' }));
  alice.context.on('page', (p) => popups.push(p));
  const opened = async () => (await fetch(alice.host.url + '__shell/opened')).json();
  // openedCount waits until the host has opened n links in all (a loaded page takes its time).
  const openedCount = (n) => until(async () => (await opened()).length >= n, `${n} opened links`);
  const before = (await opened()).length;
  const urls = ['https://example.org/a', 'HTTP://example.org/b', 'mailto:x@example.org', 'tel:+70000000000',
                'javascript:window.__pwned=1', 'JavaScript:alert(1)', 'file:///etc/passwd', 'data:text/html,<b>x</b>',
                'ftp://example.org/', 'example.org/relative'];
  await page.evaluate((list) => Promise.all(list.map((u) => openLinkExternal(u))), urls);
  assert.deepEqual((await opened()).slice(before).sort(), ['http://example.org/b', 'https://example.org/a', 'mailto:x@example.org', 'tel:+70000000000']);
  const refusals = await page.evaluate(() => window.__toasts.filter((t) => t.error && /Ссылка/.test(t.text)).length);
  assert.equal(refusals, 6);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // Inside the application when asked: a new link window, not the system browser.
  await page.evaluate(() => localStorage.setItem('orvanta_links_internal', '1'));
  await page.evaluate(() => openLinkExternal('https://example.org/inside'));
  await page.evaluate(() => openLinkExternal('mailto:y@example.org'));
  await openedCount(before + 5);
  assert.deepEqual((await opened()).slice(before + 4), ['mailto:y@example.org']);
  // A new window shows about:blank first: wait for the address it was opened with.
  await until(() => popups.length > 0, 'the link window');
  await popups[0].waitForURL('https://example.org/inside');
  assert.deepEqual(popups.map((p) => p.url()), ['https://example.org/inside']);
  // A click on a link in a message goes the same way.
  await page.evaluate(() => {
    localStorage.removeItem('orvanta_links_internal');
    messages.push({ id: 1000, message_group_id: 'lnk', sender_login: 'bob', message_text: '<p><a href="https://example.org/click">x</a> <a href="javascript:window.__pwned=2">y</a></p>',
                    display_time: '01.01 10:00', client_timestamp: new Date().toISOString() });
    window.__lastRenderSig = null;
    forceScroll = true;
    displayMessages(messages);
  });
  // The refused link first: once the allowed one has arrived, the refused one had its turn.
  await page.click('[data-mgid="lnk"] a[href^="javascript"]');
  await page.waitForFunction(() => window.__toasts.filter((t) => t.error && /Ссылка/.test(t.text)).length === 7);
  await page.click('[data-mgid="lnk"] a[href^="https"]');
  await openedCount(before + 6);
  assert.deepEqual((await opened()).slice(before + 5), ['https://example.org/click']);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok(page.url().endsWith('messages.html'));
});

test('bubble radius: r − 4 inside the bubble when above 2, else r', async () => {
  const page = alice.page;
  const radii = await page.evaluate(() => {
    const out = [];
    for (const r of ['6', '16']) {
      localStorage.setItem('orvanta_bubble_r', r);
      window.__applyChatVisuals();
      const bubble = document.querySelector('#messageContainer .message');
      out.push([getComputedStyle(bubble).borderTopLeftRadius, getComputedStyle(bubble.querySelector('.message-text')).borderTopLeftRadius]);
    }
    localStorage.removeItem('orvanta_bubble_r');
    window.__applyChatVisuals();
    return out;
  });
  assert.deepEqual(radii, [['6px', '6px'], ['16px', '12px']]);
});

test('the own last message deleted for everyone: after a reload the row shows the own one before it', async () => {
  // Message times are whole seconds: each of these in a second of its own.
  await send(bob, alice, 'его, раньше');
  await sleep(1100);
  await send(alice, bob, 'моё первое');
  await sleep(1100);
  const last = await send(alice, bob, 'моё второе');
  await alice.page.evaluate((id) => openDelete([id]), last);
  await alice.page.check('#delAll');
  await alice.page.click('.op-modal button:has-text("Удалить")');
  await alice.page.waitForFunction((id) => !document.querySelector(`#messageContainer [data-mgid="${id}"]`), last);
  const preview = '.contact-item[data-login="bob"] .ci-preview';
  await alice.page.waitForFunction((sel) => document.querySelector(sel)?.textContent === 'Вы: моё первое', preview);
  // The history's last message is the deleted one, and no local copy of the chat has her sends.
  await alice.page.reload();
  await alice.page.waitForFunction(() => currentUser === 'alice');
  await alice.page.waitForSelector(preview);
  await sleep(1500);
  await alice.page.waitForFunction((sel) => document.querySelector(sel)?.textContent === 'Вы: моё первое', preview,
                                   { timeout: 20000 }).catch(async (e) => {
    throw new Error(`${e.message}; the row shows "${await alice.page.textContent(preview)}", ${await alice.page.evaluate(() => JSON.stringify(CHATPREV.bob))}`);
  });
});

test('no page errors', () => {
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
