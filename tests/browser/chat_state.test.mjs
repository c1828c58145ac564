// The chat page's own rules, on one logged-in page: the re-login rule, the chat load queue,
// last-seen texts, the drawing window, albums, the local survival of sent messages and the
// composer's refusals. Timers matter here: run with --test-concurrency=1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { chatPage, sleep } from './chat_page.mjs';

let h;
let alice;

before(async () => {
  h = await Harness.start();
  // A zone far from UTC+3 with its own daylight saving: every shown time follows it.
  alice = await chatPage(h, 'alice', { contextOptions: { timezoneId: 'America/New_York' } });
});
after(async () => { if (h) await h.close(); });

// Some commands of the page answer as an expired session would; the start page's remembered
// login then succeeds with `autologin`, as it would for a user who asked to be remembered, and
// fails without it (the host's keyring may well remember the test's login).
async function expire(page, commands, { autologin = false } = {}) {
  await page.route('**/__shell/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    let answer = null;
    if (commands.includes(body.cmd)) answer = { ok: false, error: '__RELOGIN__' };
    if (body.cmd === 'try_autologin') answer = { ok: true, value: { entered: autologin } };
    if (!answer) return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
  });
}

function navigations(page) {
  const seen = [];
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) seen.push(new URL(f.url()).pathname); });
  return seen;
}

test('__RELOGIN__: start page first, login page when it comes again within 30 s', async () => {
  const page = await alice.context.newPage();
  await page.goto(alice.host.url + 'messages.html');
  await page.waitForFunction(() => currentUser === 'alice');
  const went = navigations(page);
  const settledCalls = [];
  page.on('console', (m) => { if (m.text() === 'settled') settledCalls.push(m.text()); });
  await expire(page, ['get_user_info', 'chat_init'], { autologin: true });

  // Two expiries on one page: one navigation, to the start page; neither call settles. The
  // start page logs in again and the chat page's first call expires once more: the login page.
  await page.evaluate(() => {
    for (let i = 0; i < 2; i++) {
      __invoke('get_user_info', { targetLogin: 'x' }).then(() => console.error('settled'), () => console.error('settled'));
    }
  });
  await page.waitForURL(/log_wind1\.html/);
  assert.deepEqual(went, ['/index.html', '/messages.html', '/log_wind1.html']);
  assert.deepEqual(settledCalls, []);
  await page.waitForLoadState();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('__reloginAt')), null);

  // More than 30 s after the last one: the start page again (whose remembered login fails here,
  // so it goes on to the login page).
  await page.unroute('**/__shell/invoke');
  await page.goto(alice.host.url + 'messages.html');
  await page.waitForFunction(() => currentUser === 'alice');
  const planted = await page.evaluate(() => {
    const at = Date.now() - 31000;
    sessionStorage.setItem('__reloginAt', String(at));
    return at;
  });
  await expire(page, ['get_user_info']);
  went.length = 0;
  await page.evaluate(() => { __invoke('get_user_info', { targetLogin: 'x' }); });
  await page.waitForURL(/log_wind1\.html/);
  assert.deepEqual(went, ['/index.html', '/log_wind1.html']);
  await page.waitForLoadState();
  const at = Number(await page.evaluate(() => sessionStorage.getItem('__reloginAt')));
  // A new time, taken after the planted one was already 31 s old.
  assert.ok(at >= planted + 31000 && at <= Date.now(), `__reloginAt ${at}, planted ${planted}`);

  // Other failures pass through unchanged, and stay on the page.
  await page.unroute('**/__shell/invoke');
  await page.goto(alice.host.url + 'messages.html');
  await page.waitForFunction(() => currentUser === 'alice');
  assert.equal(await page.evaluate(() => __invoke('no_such_command').catch((e) => String(e))),
               'command no_such_command not found');
  await page.close();
});

test('chats chosen while one loads: only the last one loads, 250 ms after the first ends', async () => {
  const page = alice.page;
  const loads = [];
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  let releasedAt = 0;
  await page.route('**/__shell/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'load_messages_cached') {
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: { cached: false, messages: [] } }) });
    }
    if (body.cmd !== 'load_messages') return route.continue();
    loads.push({ login: body.args.contactLogin, at: Date.now() });
    if (body.args.contactLogin === 'qa') await gate;
    const value = {
      messages: [{ id: 1, message_group_id: `m-${body.args.contactLogin}`, sender_login: body.args.contactLogin,
                   message_text: `<p>from ${body.args.contactLogin}</p>`, display_time: '01.01 10:00',
                   client_timestamp: '2026-01-01T07:00:00Z' }],
      controls: [],
    };
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
  });
  await page.evaluate(() => {
    updateContactsList([{ login: 'qa', display_name: 'A' }, { login: 'qb', display_name: 'B' }, { login: 'qc', display_name: 'C' }]);
    selectContact('qa');
    selectContact('qb');
    selectContact('qc');
  });
  await sleep(300);
  releasedAt = Date.now();
  release();
  await page.waitForFunction(() => document.querySelector('#messageContainer .message') !== null);
  await sleep(400);
  await page.unroute('**/__shell/invoke');

  assert.deepEqual(loads.map((l) => l.login), ['qa', 'qc']);
  assert.ok(loads[1].at - releasedAt >= 240, `the next load came ${loads[1].at - releasedAt} ms after`);
  // The answer for a chat left meanwhile is not drawn.
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#messageContainer .message-text')].map((e) => e.textContent)),
                   ['from qc']);
  assert.equal(await page.textContent('#chatName'), 'C');
});

test('fmtLastSeen in the local zone (New York here)', async () => {
  const cases = [
    // [now, last seen, expected]
    ['2026-03-15T12:00:00Z', 0, 'был(а) недавно'],
    ['2026-03-15T12:00:00Z', undefined, 'был(а) недавно'],
    ['2026-03-15T12:00:00Z', '2026-03-15T09:05:00Z', 'был(а) в 05:05'],
    ['2026-03-15T12:00:00Z', '2026-03-15T04:00:00Z', 'был(а) в 00:00'],
    ['2026-03-15T12:00:00Z', '2026-03-15T03:59:00Z', 'был(а) вчера в 23:59'],
    ['2026-03-15T12:00:00Z', '2026-03-14T04:00:00Z', 'был(а) вчера в 00:00'],
    ['2026-03-15T12:00:00Z', '2026-03-14T03:59:00Z', 'был(а) 13 мар в 23:59'],
    ['2026-03-15T12:00:00Z', '2026-01-01T06:07:00Z', 'был(а) 1 янв в 01:07'],
    ['2026-03-15T12:00:00Z', '2025-12-05T18:30:00Z', 'был(а) 5 дек в 13:30'],
    // New year in Moscow while it is still the old year in New York, then in New York.
    ['2025-12-31T21:30:00Z', '2025-12-31T20:00:00Z', 'был(а) в 15:00'],
    ['2026-01-01T05:30:00Z', '2026-01-01T04:00:00Z', 'был(а) вчера в 23:00'],
    // Across the switch to daylight saving time.
    ['2026-03-09T12:00:00Z', '2026-03-08T06:30:00Z', 'был(а) вчера в 01:30'],
    ['2026-05-01T10:00:00Z', '2026-05-01T08:00:00Z', 'был(а) в 04:00'],
  ];
  const got = await alice.page.evaluate((rows) => {
    const real = Date.now;
    try {
      return rows.map(([now, seen]) => {
        Date.now = () => Date.parse(now);
        return fmtLastSeen(seen === undefined ? undefined : (seen === 0 ? 0 : Date.parse(seen)));
      });
    } finally {
      Date.now = real;
    }
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

function textRecords(n, who) {
  return `(() => Array.from({ length: ${n} }, (_, i) => ({
    id: i + 1, message_group_id: 'g' + i, sender_login: i % 2 ? currentUser : '${who}',
    message_text: '<p>message ' + i + '</p>', display_time: '01.01 10:00',
    client_timestamp: new Date(Date.UTC(2026, 0, 1, 7, 0, i)).toISOString(),
  })))()`;
}

test('a long chat draws its newest 60, and 40 more within 240 px of the top', async () => {
  const page = alice.page;
  const drawn = await page.evaluate((make) => {
    const list = eval(make);
    window.__renderLimit = 60;
    window.__lastRenderSig = null;
    forceScroll = true;
    displayMessages(list);
    return [...document.querySelectorAll('#messageContainer .message')].map((e) => e.dataset.mgid);
  }, textRecords(61, 'qc'));
  assert.equal(drawn.length, 60);
  assert.equal(drawn[0], 'g1');
  assert.equal(drawn[59], 'g60');

  // Near the top: all 61, and the bubble that was at the top of the view stays where it was.
  const was = await page.evaluate(() => {
    const box = document.getElementById('messageContainer');
    box.style.scrollBehavior = 'auto';
    box.scrollTop = 100;
    const at = (e) => e.getBoundingClientRect().top - box.getBoundingClientRect().top;
    const top = [...box.querySelectorAll('.message')].find((e) => at(e) + e.offsetHeight > 0);
    return { id: top.dataset.mgid, top: at(top) };
  });
  await page.waitForFunction(() => document.querySelectorAll('#messageContainer .message').length === 61);
  const after = await page.evaluate((id) => {
    const box = document.getElementById('messageContainer');
    const first = box.querySelector(`[data-mgid="${id}"]`);
    const top = first.getBoundingClientRect().top - box.getBoundingClientRect().top;
    return { count: box.querySelectorAll('.message').length, top };
  }, was.id);
  assert.equal(after.count, 61);
  // Within the rounding of whole-pixel scroll heights.
  assert.ok(Math.abs(after.top - was.top) < 1, `${was.id} from ${was.top} to ${after.top}`);

  // 150 records: 60, then 100.
  const grown = await page.evaluate((make) => {
    const box = document.getElementById('messageContainer');
    window.__renderLimit = 60;
    window.__lastRenderSig = null;
    forceScroll = true;
    displayMessages(eval(make));
    const before = box.querySelectorAll('.message').length;
    box.scrollTop = 0;
    return before;
  }, textRecords(150, 'qc'));
  assert.equal(grown, 60);
  await page.waitForFunction(() => document.querySelectorAll('#messageContainer .message').length >= 100);
  await sleep(300);
  assert.equal(await page.locator('#messageContainer .message').count(), 100);
});

test('album rows and cells', async () => {
  const page = alice.page;
  const table = await page.evaluate(() => Array.from({ length: 10 }, (_, i) => albumRowSizes(i + 1).join('+')));
  assert.deepEqual(table, ['1', '2', '3', '2+2', '3+2', '3+3', '3+2+2', '3+3+2', '3+3+3', '3+3+2+2']);

  const drawn = await page.evaluate(() => {
    const rec = (i, album, opts = {}) => ({
      id: 100 + i, message_group_id: `a${album}-${i}`, sender_login: opts.sender || 'qc', has_file: 1,
      is_image_only: true, message_text: i === 0 && opts.caption ? '<p>подпись</p>' : '', display_time: '01.01 10:00',
      client_timestamp: opts.at || '2026-01-01T07:00:00Z',
      file_info: { id: 500 + i, name: `p${i}.jpg`, type: 'image/jpeg', album_id: album, album_total: opts.total || 0 },
    });
    const seven = Array.from({ length: 7 }, (_, i) => rec(i, 'x', { caption: true }));
    const recent = new Date(Date.now() - 10000).toISOString();
    const arriving = [rec(0, 'y', { total: 6, at: recent }), rec(1, 'y', { total: 6, at: recent })];
    const other = [rec(0, 'z'), rec(1, 'z', { sender: currentUser })];
    window.__lastRenderSig = null;
    displayMessages(seven.concat(arriving, other));
    return [...document.querySelectorAll('#messageContainer .message')].map((b) => ({
      album: b.classList.contains('album-msg'),
      rows: [...b.querySelectorAll('.album-row')].map((r) => r.className.replace('album-row ', '') + ':' + r.children.length),
      placeholders: b.querySelectorAll('.album-ph').length,
      heights: [...b.querySelectorAll('.album-row')].map((r) => Math.round(r.firstElementChild.getBoundingClientRect().height)),
      caption: b.querySelector('.msg-caption')?.textContent || '',
      cells: [...b.querySelectorAll('[data-photo-mgid]')].map((c) => c.dataset.photoMgid),
    }));
  });
  assert.equal(drawn.length, 4);
  assert.deepEqual(drawn[0].rows, ['cols-3:3', 'cols-2:2', 'cols-2:2']);
  assert.equal(drawn[0].caption, 'подпись');
  assert.deepEqual(drawn[0].cells, ['ax-0', 'ax-1', 'ax-2', 'ax-3', 'ax-4', 'ax-5', 'ax-6']);
  // Still arriving: six cells, four of them waiting.
  assert.deepEqual(drawn[1].rows, ['cols-3:3', 'cols-3:3']);
  assert.equal(drawn[1].placeholders, 4);
  // Another sender ends the album.
  assert.deepEqual(drawn[2].rows, ['cols-1:1']);
  assert.deepEqual(drawn[3].rows, ['cols-1:1']);
  // Heights follow the page's sheet, where it has them.
  assert.deepEqual(drawn[0].heights, [108, 150, 150]);
  assert.deepEqual(drawn[2].heights, [220]);
});

test('bubbles: files by kind, has_file as 0/1, names as text, empty records skipped', async () => {
  const out = await alice.page.evaluate(() => {
    window.__lastRenderSig = null;
    displayMessages([
      { id: 1, message_group_id: 'f1', sender_login: 'qc', has_file: 1, message_text: '',
        file_info: { id: 9, name: '<b>x</b>.pdf', type: 'application/pdf', size: 2048 }, display_time: '01.01 10:00' },
      { id: 2, message_group_id: 'f2', sender_login: 'qc', has_file: 1, is_image_only: false, message_text: '',
        file_info: { id: 10, name: 'photo.png', type: 'image/png', size: 0 } },
      { id: 3, message_group_id: 'f3', sender_login: 'qc', has_file: 1, is_image_only: true, message_text: '<p>cap</p>',
        file_info: { id: 11, name: 'p.jpg', type: 'image/jpeg' } },
      { id: 4, message_group_id: 'f4', sender_login: 'qc', has_file: 0, message_text: '   ' },
      { id: 5, message_group_id: 'f5', sender_login: 'qc', has_file: 1, message_text: '',
        file_info: { id: 12, is_voice: true, duration_ms: 59600, type: 'audio/webm' } },
      { id: 6, message_group_id: 'f6', sender_login: 'qc', has_file: 0, message_text: '<p>reply</p>',
        reply_to: { sender: 'qc', name: '<img src=x onerror="window.__pwned=1">', text: '<b>t</b>', mgid: 'f1' } },
    ]);
    const box = document.getElementById('messageContainer');
    const tile = box.querySelector('[data-mgid="f1"] .file-preview');
    updateContactsList([{ login: 'evil', display_name: '<img src=x onerror="window.__pwned=1">', avatar: 'javascript:alert(1)' }]);
    return {
      mgids: [...box.querySelectorAll('.message')].map((b) => b.dataset.mgid),
      tileName: tile.querySelector('.file-name').textContent,
      tileSize: tile.querySelector('.file-size').textContent,
      tileAttrs: [tile.dataset.fileId, tile.dataset.fileType, tile.dataset.isEncrypted],
      pngIsTile: !!box.querySelector('[data-mgid="f2"] .file-preview'),
      image: !!box.querySelector('[data-mgid="f3"] img.message-image'),
      caption: box.querySelector('[data-mgid="f3"] .msg-caption')?.textContent,
      voiceBars: box.querySelectorAll('[data-mgid="f5"] .wbar').length,
      voiceDur: box.querySelector('[data-mgid="f5"] .voice-dur')?.textContent,
      quote: box.querySelector('[data-mgid="f6"] .reply-quote')?.textContent,
      contactName: document.querySelector('.contact-item[data-login="evil"] .contact-name').textContent,
      avatar: document.querySelector('.contact-item[data-login="evil"] img').getAttribute('src').slice(0, 18),
      favourites: document.querySelector('.contact-item[data-login="alice"] .contact-name')?.textContent,
      imgs: document.querySelectorAll('#contactsList img[onerror], #messageContainer img[onerror]').length,
      pwned: window.__pwned,
    };
  });
  assert.deepEqual(out.mgids, ['f1', 'f2', 'f3', 'f5', 'f6']);
  assert.equal(out.tileName, '<b>x</b>.pdf');
  assert.equal(out.tileSize, '2.0 KB');
  assert.deepEqual(out.tileAttrs, ['9', 'application/pdf', '0']);
  assert.ok(out.pngIsTile, 'an image sent as a file is a file tile');
  assert.ok(out.image);
  assert.equal(out.caption, 'cap');
  assert.equal(out.voiceBars, 40);
  assert.equal(out.voiceDur, '1:00');
  assert.match(out.quote, /<img src=x/);
  assert.equal(out.contactName, '<img src=x onerror="window.__pwned=1">');
  assert.equal(out.avatar, 'data:image/svg+xml');
  assert.equal(out.favourites, 'Избранное');
  assert.equal(out.imgs, 0);
  assert.equal(out.pwned, undefined);
});

test('sent messages survive server lists for 120 s unless listed', async () => {
  const out = await alice.page.evaluate(() => {
    const srv = (id, t) => ({ id, message_group_id: id, sender_login: 'qc', message_text: `<p>${id}</p>`, client_timestamp: t });
    window.__lastRenderSig = null;
    displayMessages([]);
    appendMessage({ id: 'l1', message_group_id: 'mine', sender_login: currentUser, message_text: '<p>mine</p>',
                    client_timestamp: '2026-01-01T07:00:05Z' });
    const order = () => messages.map((m) => m.message_group_id);
    setMessages([srv('s1', '2026-01-01T07:00:00Z'), srv('s2', '2026-01-01T07:00:09Z')]);
    const kept = order();
    messages.find((m) => m.message_group_id === 'mine').__localAt = Date.now() - 121000;
    setMessages([srv('s1', '2026-01-01T07:00:00Z')]);
    const expired = order();
    appendMessage({ id: 'l2', message_group_id: 'again', sender_login: currentUser, message_text: '<p>x</p>', client_timestamp: '2026-01-01T07:01:00Z' });
    setMessages([srv('s1', '2026-01-01T07:00:00Z'), { ...srv('again', '2026-01-01T07:01:00Z'), sender_login: currentUser }]);
    const listed = messages.filter((m) => m.message_group_id === 'again').map((m) => !!m.__local);
    setMessages('not a list');
    return { kept, expired, listed, afterBad: order() };
  });
  assert.deepEqual(out.kept, ['s1', 'mine', 's2']);
  assert.deepEqual(out.expired, ['s1']);
  assert.deepEqual(out.listed, [false]);
  assert.deepEqual(out.afterBad, []);
});

test('the composer refuses without a chat and without text', async () => {
  const page = alice.page;
  const toast = async () => page.evaluate(() => {
    const t = document.getElementById('toast');
    return { text: t.textContent, error: t.classList.contains('error') };
  });
  await page.evaluate(() => { currentContact = null; sendMessage(); });
  assert.deepEqual(await toast(), { text: 'Выберите контакт для отправки сообщения', error: true });
  await page.evaluate(() => { currentContact = { login: 'qc' }; document.getElementById('messageInput').value = '   '; sendMessage(); });
  assert.deepEqual(await toast(), { text: 'Введите сообщение', error: true });
  // The toast hides itself after 3 s.
  await page.waitForFunction(() => document.getElementById('toast').style.display === 'none', null, { timeout: 20000 });
});

test('another account on this page: the stored "orvanta_" keys go, once', async () => {
  const page = await alice.context.newPage();
  await page.goto(alice.host.url + 'messages.html');
  await page.waitForFunction(() => currentUser === 'alice');
  // This page's own check has recorded its owner: it would overwrite the stranger below.
  await page.waitForFunction(() => window.__acctPoll === null);
  await page.evaluate(() => {
    localStorage.setItem('orvanta_acct', 'somebody');
    localStorage.setItem('orvanta_theme', 'dark');
    localStorage.setItem('orvanta_pins_bob', '[]');
    localStorage.setItem('voiceSpeed', '1.5');
    sessionStorage.setItem('__reloginAt', '5');
  });
  const went = navigations(page);
  await page.reload();
  // The check sees the other owner, wipes and reloads; the reloaded page records alice.
  await page.waitForFunction(() => localStorage.getItem('orvanta_acct') === 'alice', null, { timeout: 60000 });
  await sleep(1000);
  const kept = await page.evaluate(() => Object.keys(localStorage).sort().map((k) => k + '=' + localStorage.getItem(k)));
  assert.deepEqual(kept, ['orvanta_acct=alice', 'voiceSpeed=1.5']);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('__reloginAt')), '5');
  assert.deepEqual(went, ['/messages.html', '/messages.html']);
  await page.close();
});

test('no page errors', () => {
  // The load queue test answers made-up chats; the back end's own refusals would be toasts.
  assert.deepEqual(alice.problems.filter((p) => !/__RELOGIN__/.test(p)), []);
});
