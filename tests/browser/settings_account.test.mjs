// The settings page's account side through the page host, against the real back end and a
// devserver: the profile and password checks, the avatar's size, the accounts on this device,
// the login sessions and privacy.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Harness } from './harness.mjs';
import { answered, failCommand, goTo, settingsPage, state, toastOf } from './settings_page.mjs';

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

test('profile: nickname and password checks, saving, the avatar size', async () => {
  const { page, calls } = await settingsPage(h, 'profiler');
  assert.equal(await page.textContent('#mName'), 'profiler');
  await page.evaluate(() => go('scrAccount'));

  const nicks = [
    ['abc', 'Ник: 4–20 символов'],
    ['ab cd', 'Ник без пробелов'],
    ['новое имя', 'Ник без пробелов'],
  ];
  for (const [nick, message] of nicks) {
    await page.fill('#aNick', nick);
    assert.deepEqual(await toastOf(page, () => page.click('#accSave')), { text: message, error: true }, nick);
  }
  assert.ok(!calls.some((c) => c.cmd === 'change_name' || c.cmd === 'profile_set'));

  // An unchanged nickname saves only the profile record.
  await page.fill('#aNick', 'profiler');
  await page.fill('#aBio', 'Привет');
  await page.fill('#aBday', '1990-05-17');
  assert.equal(await page.textContent('#bioCnt'), '6/100');
  assert.deepEqual(await toastOf(page, () => page.click('#accSave')), { text: 'Сохранено', error: false });
  assert.ok(!calls.some((c) => c.cmd === 'change_name'));
  assert.deepEqual(calls.filter((c) => c.cmd === 'profile_set').map((c) => JSON.parse(c.args.json)), [{ bio: 'Привет', birthday: '1990-05-17' }]);
  assert.equal(await page.evaluate(() => document.getElementById('accSave').classList.contains('show')), false);

  await page.fill('#aNick', 'Renamed');
  assert.deepEqual(await toastOf(page, () => page.click('#accSave')), { text: 'Сохранено', error: false });
  assert.ok(calls.some((c) => c.cmd === 'change_name' && c.args.name === 'Renamed'));
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  assert.deepEqual(await page.evaluate(() => [mName.textContent, aBio.value, aBday.value]), ['Renamed', 'Привет', '1990-05-17']);
  await page.evaluate(() => go('scrAccount'));

  // Password checks in their order; nothing is sent while one fails.
  assert.deepEqual(await page.evaluate(() => [pPass.type, pPass.autocomplete, pConf.type, pConf.autocomplete]),
    ['password', 'new-password', 'password', 'new-password']);
  const passwords = [
    ['', '', 'Заполните оба поля'],
    ['Passw0rd!', 'Passw0rd?', 'Пароли не совпадают'],
    ['Pa0!', 'Pa0!', 'Пароль 8–25 символов'],
    ['Passw0rd!Passw0rd!Passw0rd!', 'Passw0rd!Passw0rd!Passw0rd!', 'Пароль 8–25 символов'],
    ['Пароль1!Пароль', 'Пароль1!Пароль', 'Нужны строчная, заглавная, цифра и спецсимвол'],
    ['password1!', 'password1!', 'Нужны строчная, заглавная, цифра и спецсимвол'],
    ['Passw0rd x', 'Passw0rd x', 'Пароль без пробелов'],
  ];
  for (const [pass, conf, message] of passwords) {
    await page.evaluate(() => go('scrPass'));
    await page.fill('#pPass', pass);
    await page.fill('#pConf', conf);
    assert.deepEqual(await toastOf(page, () => page.click('#changePassBtn')), { text: message, error: true }, pass);
  }
  assert.ok(!calls.some((c) => c.cmd === 'change_password'));
  await page.fill('#pPass', 'Nëw-Passw0rd');
  await page.fill('#pConf', 'Nëw-Passw0rd');
  assert.deepEqual(await toastOf(page, () => page.click('#changePassBtn')),
    { text: 'Пароль изменён, другие сессии завершены', error: false });
  assert.deepEqual(await page.evaluate(() => [pPass.value, stack[stack.length - 1]]), ['', 'scrAccount']);

  // Photos: the longer side is brought down to 512 px, a small one keeps its size.
  const sent = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/__shell/invoke')) {
      const c = JSON.parse(r.postData());
      if (c.cmd === 'set_avatar_bytes') sent.push(c.args.dataB64);
    }
  });
  for (const [w, hgt, want] of [[4000, 3000, [512, 384]], [300, 200, [300, 200]]]) {
    const png = await page.evaluate(([cw, ch]) => {
      const c = document.createElement('canvas');
      c.width = cw; c.height = ch;
      const x = c.getContext('2d');
      x.fillStyle = '#c84'; x.fillRect(0, 0, cw, ch);
      return c.toDataURL('image/png').split(',')[1];
    }, [w, hgt]);
    const chooser = page.waitForEvent('filechooser');
    const shown = toastOf(page, async () => {
      await page.click('#aAva');
      await (await chooser).setFiles({ name: 'me.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    });
    assert.deepEqual(await shown, { text: 'Аватар обновлён', error: false });
    const size = await page.evaluate((b64) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.src = 'data:image/jpeg;base64,' + b64;
    }), sent[sent.length - 1]);
    assert.deepEqual(size, want);
  }
  assert.match(await page.getAttribute('#mAva', 'src'), /^data:image\/jpeg;base64,/);
  assert.deepEqual(await toastOf(page, async () => {
    const chooser = page.waitForEvent('filechooser');
    await page.click('#aAva');
    await (await chooser).setFiles({ name: 'bad.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
  }), { text: 'Не удалось открыть изображение', error: true });
});

test('accounts on this device, sessions and cleanup', async () => {
  const { page, calls } = await settingsPage(h, 'owner');
  await page.evaluate(async () => {
    // The own login first, as its login with the remember option leaves it.
    await shellBridge.invoke('remember_user', { login: 'owner', name: '', password: 'Pw-owner-1!' });
    for (let i = 1; i <= 6; i++) await shellBridge.invoke('remember_user', { login: `acct${i}`, name: i === 3 ? '<b>Третий</b>' : '', password: 'x' });
  });
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  await page.evaluate(() => go('scrAccount'));
  const rows = () => page.evaluate(() => [...document.querySelectorAll('#acctList .acct')].map((r) => r.querySelector('.nm').textContent));
  // Seven accounts, the own login among them: five lines, then all.
  assert.deepEqual(await rows(), ['owner', 'acct1', 'acct2', '<b>Третий</b>', 'acct4']);
  assert.equal(await page.isVisible('#acctMoreG'), true);
  await page.click('#acctMoreG .row');
  assert.equal((await rows()).length, 7);
  assert.equal(await page.isVisible('#acctMoreG'), false);

  // A failed forget is shown as such; a good one reloads the list.
  await failCommand(page, 'forget_user', 'хранилище недоступно');
  assert.deepEqual(await toastOf(page, () => page.click('#acctList .acct:nth-child(2) .link-act')),
    { text: 'хранилище недоступно', error: true });
  await page.unroute('**/__shell/invoke');
  assert.deepEqual(await toastOf(page, () => page.click('#acctList .acct:nth-child(2) .link-act')), { text: 'Аккаунт забыт', error: false });
  assert.ok(!(await rows()).includes('acct1'));

  // The current account's line only goes back; another whose password does not work shows the
  // error and the page stays.
  await page.click('#acctList .acct:nth-child(1) .who');
  assert.equal(await page.evaluate(() => stack.join()), 'scrMain');
  assert.ok(!calls.some((c) => c.cmd === 'login_remembered'));
  await page.evaluate(() => go('scrAccount'));
  const failed = await toastOf(page, () => page.click('#acctList .acct:nth-child(2) .who'));
  assert.equal(failed.error, true);
  assert.ok(calls.some((c) => c.cmd === 'login_remembered' && c.args.account === 'acct2'));
  assert.equal(await page.evaluate(() => location.pathname), '/settings_template.html');

  // Sessions: from the server, then the shapes the list must cope with.
  await page.evaluate(() => { back(); openDevices(); });
  await page.waitForSelector('#sessList .sess');
  assert.equal(await page.textContent('#sessList .sess.cur .st'), 'Текущая');
  assert.equal(await page.$$eval('#sessList .sess.cur .link-act', (l) => l.length), 0);
  const drawn = await page.evaluate(() => {
    renderSessions([
      { session_id: 'abc', is_current: false, is_active: true, last_used_at: '' },
      { session_id: '0123456789abcdef', is_current: false, is_active: false, last_used_at: '2026-01-02T03:04:05Z' },
      { session_id: '<i>x</i>', is_current: true, is_active: true, last_used_at: '2026-01-02 03:04:05' },
    ]);
    const lines = [...document.querySelectorAll('#sessList .sess')].map((r) => [
      r.querySelector('.sid').textContent, r.querySelector('.st').textContent, r.querySelector('.tm').textContent,
      r.querySelectorAll('.link-act').length]);
    renderSessions([]);
    return { lines, empty: document.getElementById('sessList').textContent, italics: document.querySelectorAll('#sessList i').length };
  });
  assert.deepEqual(drawn.lines, [
    ['abc…', 'Активна', '—', 1],
    ['0123456789…', 'Неактивна', '2026-01-02T03:04', 1],
    ['<i>x</i>…', 'Текущая', '2026-01-02 03:04', 0],
  ]);
  assert.equal(drawn.empty, 'Нет данных');

  // A server interval that is none of the options ticks nothing; choosing one saves it.
  await page.evaluate(() => shellBridge.invoke('set_cleanup', { interval: 3600 }));
  await page.evaluate(() => buildCleanup());
  assert.equal(await page.$$eval('#cleanOpts .row.on', (l) => l.length), 0);
  assert.deepEqual(await toastOf(page, () => page.click('#cleanOpts .row[data-value="86400"]')), { text: 'Сохранено', error: false });
  assert.equal(await page.getAttribute('#cleanOpts .row.on', 'data-value'), '86400');
  assert.ok(calls.some((c) => c.cmd === 'set_cleanup' && c.args.interval === 86400));

  // Adding an account leaves for the registration page, which is told to come back.
  await page.evaluate(() => back());
  await Promise.all([page.waitForURL(/reg_wind1\.html$/), page.evaluate(() => addAccount())]);
  assert.equal(await page.evaluate(() => localStorage.getItem('orvanta_reg_return')), 'settings');
});

test('privacy: visibility, permissions, auto-delete, blacklist, inactivity', async () => {
  const { page, calls } = await settingsPage(h, 'private', { storage: { orvanta_blocked: '["x","y","x"]' } });
  await goTo(page, 'scrPrivacy');

  assert.deepEqual(await toastOf(page, () => page.click('label:has(#lsT)')), { text: 'Статус виден', error: false });
  assert.ok(calls.some((c) => c.cmd === 'set_presence_pref' && c.args.visible === true));

  // Off and on again leaves the keys as they were but still renews the change time.
  const dirty = [];
  for (let i = 0; i < 2; i++) {
    await page.click('label:has(#pVoice)');
    dirty.push(await page.evaluate(() => localStorage.getItem('orvanta_priv_dirty')));
    await page.waitForTimeout(5);
  }
  assert.deepEqual(await page.evaluate(() => ['orvanta_perm_forward', 'orvanta_perm_voice', 'orvanta_perm_circle']
    .map((k) => localStorage.getItem(k))), ['1', '1', '1']);
  assert.ok(Number(dirty[1]) > Number(dirty[0]), dirty.join(' '));

  await goTo(page, 'scrAutodel');
  await page.click('#adOpts .row[data-value="7"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('orvanta_autodelete_days')), '7');
  assert.ok(Number(await page.evaluate(() => localStorage.getItem('orvanta_priv_dirty'))) >= Number(dirty[1]));
  await page.evaluate(() => back());

  // One click removes every copy of a login.
  await goTo(page, 'scrBlack');
  assert.deepEqual(await page.$$eval('#blList .lbl', (l) => l.map((e) => e.textContent)), ['@x', '@y', '@x']);
  assert.deepEqual(await toastOf(page, () => page.click('#blList .row:nth-child(1) .link-act')), { text: 'Разблокирован', error: false });
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('orvanta_blocked'))), ['y']);
  assert.equal(await page.textContent('#blV'), '1');
  await page.click('#blList .link-act');
  assert.equal(await page.textContent('#blList'), 'Список пуст');
  await page.evaluate(() => back());

  await goTo(page, 'scrInact');
  await page.click('#inOpts .row[data-value="3"]');
  await page.waitForFunction(() => document.getElementById('inV').textContent === '3 месяца');

  // What the back end keeps survives a reload.
  await page.waitForTimeout(500);
  await answered(calls);
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  const s = await state(page);
  assert.deepEqual([s.lastSeen, s.inact, s.inactTick, s.autodel, s.blocked], [true, '3 месяца', '3', '1 неделя', '0']);
});
