// Message marks and control messages between two people: the control table (with controls
// from a third user ignored), read receipts and their timing, the auto-delete period and the
// privacy broadcast. Timers matter here: the tests of this file run one after the other.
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
});
after(async () => { if (h) await h.close(); });

const ago = (ms) => new Date(Date.now() - ms).toISOString();

test('processControls: what each control does, and from whom it is taken', async () => {
  const seen = await watchInvokes(alice.page);
  const out = await alice.page.evaluate(([t1, t2]) => {
    const rec = (id, sender, text, at) => ({ id, message_group_id: id, sender_login: sender, message_text: `<p>${text}</p>`,
                                             decrypted_text: text, display_time: '01.01 10:00', client_timestamp: at });
    window.__lastRenderSig = null;
    setMessages([rec('c-a1', 'alice', 'моё', t1), rec('c-b1', 'bob', 'его', t1), rec('c-b2', 'bob', 'ещё', t2)]);
    const text = (id) => document.querySelector(`#messageContainer [data-mgid="${id}"] .message-text`)?.textContent;
    const ticks = (id) => document.querySelector(`#messageContainer [data-mgid="${id}"] .msg-ticks`)?.getAttribute('class') || '';
    const before = Date.now();
    processControls([
      { from: 'bob', ctrl: { type: 'edit', mgid: 'c-b1', text: 'исправлено', edited_at: 1234 } },
      { from: 'bob', ctrl: { type: 'edit', mgid: 'c-b2', text: 'без времени' } },
      // The contact cannot rewrite the user's own message.
      { from: 'bob', ctrl: { type: 'edit', mgid: 'c-a1', text: 'подмена', edited_at: 99 } },
      // A third user's controls, fetched with bob's chat, are nobody's business here.
      { from: 'carol', ctrl: { type: 'delete', mgid: 'c-b1' } },
      { from: 'carol', ctrl: { type: 'read', mgids: ['c-a1'] } },
      { from: 'carol', ctrl: { type: 'perms', f: false, g: false, c: false } },
      // Copies from the user's other device: a clear or a reset from there is not acted on.
      { from: 'alice', ctrl: { type: 'chat_cleared' } },
      { from: 'alice', ctrl: { type: 'session_reset' } },
      { ctrl: { type: 'chat_cleared' } },
      { from: 'bob' },
      { from: 'bob', ctrl: { type: 'edit' } },
      { from: 'bob', ctrl: { type: 'no-such-type' } },
    ], 'bob');
    const stage1 = {
      b1: text('c-b1'), b2: text('c-b2'), a1: text('c-a1'),
      edited: [...document.querySelectorAll('#messageContainer .edited-mark')].map((e) => e.closest('[data-mgid]').dataset.mgid),
      b1at: MSGEDIT['c-b1'].at, b2atFresh: MSGEDIT['c-b2'].at >= before,
      a1ticks: ticks('c-a1'), deleted: isDeleted('c-b1'), restrict: localStorage.getItem('orvanta_restrict_from_carol'),
      count: document.querySelectorAll('#messageContainer .message').length,
    };
    // Read receipts mark only own messages.
    processControls([{ from: 'bob', ctrl: { type: 'read', mgids: ['c-a1', 'c-b1'] } }], 'bob');
    const stage2 = { a1ticks: ticks('c-a1'), b1ticks: ticks('c-b1') };
    processControls([{ from: 'bob', ctrl: { type: 'perms', f: false, g: true, c: false } },
                     { from: 'bob', ctrl: { type: 'session_reset' } }], 'bob');
    const stage3 = { f: peerRestrict('bob', 'f'), g: peerRestrict('bob', 'g'), c: peerRestrict('bob', 'c'),
                     none: peerRestrict('nobody', 'f') };
    processControls([{ from: 'bob', ctrl: { type: 'delete', mgid: 'c-b2' } }], 'bob');
    const stage4 = [...document.querySelectorAll('#messageContainer .message')].map((e) => e.dataset.mgid);
    processControls([{ from: 'bob', ctrl: { type: 'chat_cleared' } }], 'bob');
    const stage5 = { left: document.querySelectorAll('#messageContainer .message').length, messages: messages.length };
    return { stage1, stage2, stage3, stage4, stage5 };
  }, [ago(60000), ago(30000)]);
  await sleep(500);
  await alice.page.unroute('**/__shell/invoke');

  assert.equal(out.stage1.b1, 'исправлено');
  assert.equal(out.stage1.b2, 'без времени');
  assert.equal(out.stage1.a1, 'моё');
  assert.deepEqual(out.stage1.edited, ['c-b1', 'c-b2']);
  assert.equal(out.stage1.b1at, 1234);
  assert.ok(out.stage1.b2atFresh, 'an edit without a time takes the receiving time');
  assert.doesNotMatch(out.stage1.a1ticks, /read/);
  assert.equal(out.stage1.deleted, false);
  assert.equal(out.stage1.restrict, null);
  assert.equal(out.stage1.count, 3);
  assert.equal(out.stage2.a1ticks, 'msg-ticks read');
  assert.equal(out.stage2.b1ticks, '');
  assert.deepEqual(out.stage3, { f: true, g: false, c: true, none: false });
  assert.deepEqual(out.stage4, ['c-a1', 'c-b1']);
  assert.deepEqual(out.stage5, { left: 0, messages: 0 });

  const calls = seen.filter((c) => ['resend_to_peer', 'clear_chat'].includes(c.cmd));
  assert.deepEqual(calls, [
    { cmd: 'resend_to_peer', args: { peer: 'bob' } },
    { cmd: 'clear_chat', args: { receiverLogin: 'bob', forAll: false } },
  ]);
});

test('auto-delete: the shorter period hides old messages; the peer period is announced once', async () => {
  await toasts(alice.page);
  const out = await alice.page.evaluate(([d4, d2, h1]) => {
    localStorage.removeItem('orvanta_autodelete_days');
    localStorage.setItem('orvanta_ttl_from_bob', '3');
    const rec = (id, sender, at) => ({ id, message_group_id: id, sender_login: sender, message_text: `<p>${id}</p>`,
                                       display_time: '01.01 10:00', client_timestamp: at });
    window.__lastRenderSig = null;
    setMessages([rec('t-own-old', 'alice', d4), rec('t-his-old', 'bob', d4), rec('t-own-new', 'alice', d2),
                 rec('t-his-new', 'bob', h1), rec('t-undated', 'bob', 'когда-то')]);
    const shown = [...document.querySelectorAll('#messageContainer .message')].map((e) => e.dataset.mgid);
    localStorage.setItem('orvanta_autodelete_days', '1');
    const eff = [effTTLDays('bob'), effTTLDays('nobody'), effTTLDays()];
    localStorage.removeItem('orvanta_autodelete_days');
    localStorage.setItem('orvanta_ttl_from_bob', '14');
    showTtlNote('bob');
    showTtlNote('bob');
    const words = [1, 3, 6, 7, 29, 30, 90, 364, 365, 1000].map(ttlWords);
    return { shown, eff, words, stored: messages.length };
  }, [ago(4 * 86400000), ago(2 * 86400000), ago(3600000)]);
  assert.deepEqual(out.shown, ['t-own-new', 't-his-new', 't-undated']);
  assert.equal(out.stored, 5, 'nothing is deleted, only hidden');
  assert.deepEqual(out.eff, [1, 1, 1]);
  assert.deepEqual(out.words, ['1 день', '3 дн', '6 дн', '1 нед', '4 нед', '1 мес', '3 мес', '12 мес', '1 год', '1 год']);
  const notes = await alice.page.evaluate(() => window.__toasts.map((t) => t.text));
  assert.deepEqual(notes, ['🕒 Собеседник включил автоудаление: 2 нед']);
  // Reopening the chat repeats nothing; a new period is announced again.
  await alice.page.evaluate(() => { selectContact('bob'); localStorage.setItem('orvanta_ttl_from_bob', '1'); showTtlNote('bob'); });
  const later = await alice.page.evaluate(() => window.__toasts.map((t) => t.text));
  assert.deepEqual(later, ['🕒 Собеседник включил автоудаление: 2 нед', '🕒 Собеседник включил автоудаление: 1 день']);
  await alice.page.evaluate(() => localStorage.removeItem('orvanta_ttl_from_bob'));
  await alice.page.waitForFunction(() => !window.__loadInFlight);
});

test('privacy broadcast: perms and cleanup once to every contact, never to the saved chat', async () => {
  const seen = await watchInvokes(bob.page);
  await toasts(bob.page);
  await bob.page.evaluate(() => {
    localStorage.setItem('orvanta_perm_forward', '0');
    localStorage.setItem('orvanta_perm_voice', '1');
    localStorage.removeItem('orvanta_perm_circle');
    localStorage.setItem('orvanta_autodelete_days', '14');
    localStorage.setItem('orvanta_priv_dirty', '1700000000000');
    localStorage.setItem('orvanta_priv_sent', '1600000000000');
  });
  // The saved-messages chat is among bob's chats.
  assert.ok(await bob.page.evaluate(() => Object.keys(contacts).includes('bob')));
  await bob.page.evaluate(() => broadcastPrivacyIfDirty());
  await bob.page.evaluate(() => broadcastPrivacyIfDirty());
  const sends = seen.filter((c) => c.cmd === 'send_control').map((c) => c.args);
  assert.deepEqual(sends, [
    { receiverLogin: 'alice', ctrl: { type: 'perms', f: false, g: true, c: true } },
    { receiverLogin: 'alice', ctrl: { type: 'cleanup', days: 14 } },
  ]);
  const stored = await bob.page.evaluate(() => [localStorage.getItem('orvanta_priv_sent'), localStorage.getItem('orvanta_ttl_sent_alice'),
                                                localStorage.getItem('orvanta_ttl_sent_bob'), window.__toasts.length]);
  assert.deepEqual(stored, ['1700000000000', '14', null, 0]);
  await bob.page.unroute('**/__shell/invoke');

  // Alice's page takes them from bob's chat.
  await alice.page.waitForFunction(() => peerRestrict('bob', 'f') && localStorage.getItem('orvanta_ttl_from_bob') === '14',
                                   null, { timeout: 25000, polling: 300 }).catch(async () => {
    await alice.page.evaluate(() => pullNewMessages());
    await alice.page.waitForFunction(() => peerRestrict('bob', 'f') && localStorage.getItem('orvanta_ttl_from_bob') === '14',
                                     null, { timeout: 60000 });
  });
  assert.deepEqual(await alice.page.evaluate(() => [peerRestrict('bob', 'g'), peerRestrict('bob', 'c')]), [false, false]);

  // A failed broadcast is reported.
  await bob.page.route('**/__shell/invoke', (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd !== 'send_control') return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'сеть недоступна' }) });
  });
  await bob.page.evaluate(() => { localStorage.setItem('orvanta_priv_dirty', '1800000000000'); return broadcastPrivacyIfDirty(); });
  await bob.page.unroute('**/__shell/invoke');
  assert.deepEqual(await bob.page.evaluate(() => window.__toasts),
                   [{ text: 'Не удалось отправить настройки приватности: 1', error: true }]);
  await bob.page.evaluate(() => {
    for (const k of ['orvanta_perm_forward', 'orvanta_perm_voice', 'orvanta_autodelete_days']) localStorage.removeItem(k);
  });
  await alice.page.evaluate(() => {
    localStorage.removeItem('orvanta_restrict_from_bob');
    localStorage.removeItem('orvanta_ttl_from_bob');
  });
});

test('read receipts: sent 600 ms after a received message is seen, held while the window is unfocused', async () => {
  const seen = await watchInvokes(alice.page);
  const reads = () => seen.filter((c) => c.cmd === 'send_control' && c.args.ctrl.type === 'read').map((c) => c.args);
  const show = (id) => alice.page.evaluate((mgid) => {
    messages.push({ id: mgid, message_group_id: mgid, sender_login: 'bob', message_text: `<p>${mgid}</p>`,
                    display_time: '01.01 10:00', client_timestamp: new Date().toISOString() });
    forceScroll = true;
    displayMessages(messages);
    const t0 = Date.now();
    window.__readAt = null;
    const poll = setInterval(() => {
      if (READSENT[mgid]) { window.__readAt = Date.now() - t0; clearInterval(poll); }
    }, 5);
  }, id);

  await alice.page.evaluate(() => { document.hasFocus = () => true; });
  await show('r-timed');
  await alice.page.waitForFunction(() => window.__readAt !== null, null, { timeout: 60000 });
  const after = await alice.page.evaluate(() => window.__readAt);
  assert.ok(after >= 590 && after < 2500, `the receipt went after ${after} ms`);
  await until(() => reads().length >= 1, 'the read receipt');
  assert.deepEqual(reads(), [{ receiverLogin: 'bob', ctrl: { type: 'read', mgids: ['r-timed'] } }]);

  // Unfocused: nothing goes until focus returns.
  await alice.page.evaluate(() => { document.hasFocus = () => false; });
  await show('r-unfocused');
  await sleep(1800);
  assert.equal(reads().length, 1);
  assert.equal(await alice.page.evaluate(() => window.__readAt), null);
  await alice.page.evaluate(() => { document.hasFocus = () => true; });
  await alice.page.waitForFunction(() => window.__readAt !== null, null, { timeout: 60000 });
  await until(() => reads().length >= 2, 'the held read receipt');
  assert.deepEqual(reads().slice(1).map((r) => r.ctrl.mgids), [['r-unfocused']]);

  // A real message: bob's page learns that alice read it and shows the read ticks.
  await bob.page.evaluate(() => qt.sendMessage('alice', 'прочитай меня'));
  const mgid = await bob.page.evaluate(() => messages.find((m) => m.decrypted_text === 'прочитай меня')?.message_group_id);
  assert.ok(mgid);
  await alice.page.waitForFunction((id) => READSENT[id] === true, mgid, { timeout: 25000 });
  await bob.page.waitForFunction((id) => document.querySelector(`.message-sent[data-mgid="${id}"] .msg-ticks.read`), mgid,
                                 { timeout: 25000 });
  await alice.page.unroute('**/__shell/invoke');
});

test('a peer\'s delete, played, read and pin act only on what that peer may touch', async () => {
  // Alice's chats: bob's, and carol's (a login whose controls came with carol's chat). Carol names
  // a message of bob, alice's own message to bob, alice's own message to carol and her own one.
  const out = await alice.page.evaluate(() => {
    const voice = (id, sender, n) => ({ id, message_group_id: id, sender_login: sender, message_text: '', has_file: 1,
                                        file_info: { id: n, is_voice: true, duration_ms: 1000 },
                                        display_time: '01.01 10:00', client_timestamp: new Date().toISOString() });
    const chats = { bob: [voice('sc-b', 'bob', 901), voice('sc-ab', 'alice', 902)],
                    carol: [voice('sc-ac', 'alice', 903), voice('sc-c', 'carol', 904)] };
    const ids = ['sc-b', 'sc-ab', 'sc-ac', 'sc-c'];
    localStorage.setItem('orvanta_pins_bob', JSON.stringify([{ m: 'sc-b', by: 'bob' }]));
    const saved = currentContact;
    // Each message as its chat draws it: hidden, or with read ticks and/or the unplayed dot.
    const draw = (login) => {
      currentContact = contacts[login] || { login, username: login };
      window.__lastRenderSig = null;
      setMessages(chats[login]);
      const box = document.getElementById('messageContainer');
      const seen = {};
      chats[login].forEach((m) => {
        const el = box.querySelector(`[data-mgid="${m.message_group_id}"]`);
        seen[m.message_group_id] = !el ? 'hidden'
          : [el.querySelector('.msg-ticks.read') ? 'read' : '', el.querySelector('.media-dot') ? 'dot' : '']
            .filter(Boolean).join('+') || 'plain';
      });
      return seen;
    };
    const result = {};
    // With either chat open when carol's controls come.
    for (const open of ['carol', 'bob']) {
      localStorage.removeItem('orvanta_pins_carol');
      for (const map of [MSGDEL, MSGREAD, MSGPLAYED]) for (const id of ids) delete map[id];
      draw(open);
      processControls([
        ...ids.map((mgid) => ({ from: 'carol', ctrl: { type: 'delete', mgid } })),
        ...ids.map((mgid) => ({ from: 'carol', ctrl: { type: 'played', mgid } })),
        { from: 'carol', ctrl: { type: 'read', mgids: ids } },
        { from: 'carol', ctrl: { type: 'pin', mgid: 'sc-b', pinned: true } },
      ], 'carol');
      const drawnNow = draw(open);
      result[open] = { ...draw('bob'), ...draw('carol'), drawnNow,
                       pins: { bob: pinsOf('bob').map((p) => p.m), carol: pinsOf('carol').map((p) => p.m) } };
    }
    currentContact = saved;
    localStorage.removeItem('orvanta_pins_bob');
    localStorage.removeItem('orvanta_pins_carol');
    return result;
  });
  const want = { 'sc-b': 'dot', 'sc-ab': 'dot', 'sc-ac': 'read', 'sc-c': 'hidden',
                 pins: { bob: ['sc-b'], carol: ['sc-b'] } };
  for (const open of ['carol', 'bob']) {
    const { drawnNow, ...got } = out[open];
    assert.deepEqual(got, want, `with ${open}'s chat open`);
  }
  assert.deepEqual(out.carol.drawnNow, { 'sc-ac': 'read', 'sc-c': 'hidden' });
  assert.deepEqual(out.bob.drawnNow, { 'sc-b': 'dot', 'sc-ab': 'dot' });
});

test('no page errors', () => {
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
