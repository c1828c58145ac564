// The settings page through the page host, against the real back end and a devserver: loading
// with and without a login, the chat look with its stored values and crop, the Escape key and
// logging out.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Harness } from './harness.mjs';
import { settingsPage, state, toastOf } from './settings_page.mjs';

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

test('nobody logged in: dashes, the error toast and the defaults', async () => {
  const host = await h.host('nobody');
  const context = await h.browser.newContext();
  const page = await context.newPage();
  await page.goto(host.url + 'settings_template.html');
  await page.waitForSelector('body[data-ready="1"]');
  const s = await state(page);
  assert.equal(s.name, '—');
  assert.equal(s.login, '@—');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent,
    document.getElementById('toast').classList.contains('error')]), ['не выполнен вход', true]);
  assert.deepEqual(
    { font: s.font, rad: s.rad, grad: s.grad, bg: s.bg, swipe: s.swipe, theme: s.theme, links: s.links, perms: s.perms,
      lastSeen: s.lastSeen, autodel: s.autodel, autodelTick: s.autodelTick, blocked: s.blocked, inact: s.inact, inactTick: s.inactTick },
    { font: '15', rad: '16', grad: [0], bg: 'default', swipe: 'none', theme: false, links: false, perms: [true, true, true],
      lastSeen: false, autodel: 'Выключено', autodelTick: '0', blocked: '0', inact: '6 месяцев', inactTick: '6' });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  // The default avatar is shown as a data URL.
  assert.match(await page.getAttribute('#mAva', 'src'), /^data:image\/jpeg;base64,/);
  await context.close();
});

test('stored chat look and privacy values, good and bad', async () => {
  const cases = [
    [{ orvanta_chat_font: '0', orvanta_bubble_r: 'xy' }, { font: '15', rad: '16' }],
    [{ orvanta_chat_font: 'abc', orvanta_bubble_r: '7' }, { font: '15', rad: '7' }],
    [{ orvanta_chat_font: '20' }, { font: '20', rad: '16' }],
    [{ orvanta_grad_a: '#43E97B', orvanta_grad_b: '#38F9D7' }, { grad: [2] }],
    [{ orvanta_grad_a: '#123456', orvanta_grad_b: '#654321' }, { grad: [], preview: 'linear-gradient(135deg, rgb(18, 52, 86), rgb(101, 67, 33))' }],
    [{ orvanta_theme: 'dark', orvanta_links_internal: '1', orvanta_swipe_act: 'pin', orvanta_chat_bg: 'data:image/jpeg;base64,AAAA' },
      { theme: true, links: true, swipe: 'pin', bg: 'gallery' }],
    [{ orvanta_perm_voice: '0', orvanta_autodelete_days: '2', orvanta_blocked: '["a","b","a"]' },
      { perms: [true, false, true], autodel: '2 дн', autodelTick: null, blocked: '3' }],
    [{ orvanta_autodelete_days: '30', orvanta_blocked: '{not json' }, { autodel: '1 месяц', autodelTick: '30', blocked: '0' }],
  ];
  const { page } = await settingsPage(h, 'looks');
  for (const [storage, want] of cases) {
    await page.evaluate((preset) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(preset)) localStorage.setItem(k, v);
    }, storage);
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]');
    const s = await state(page);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(s[k], v, `${JSON.stringify(storage)}: ${k}`);
  }
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');

  // Controls write at once; the theme switch recolours this page too.
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  await page.evaluate(() => go('scrChats'));
  await page.click('label:has(#themeT)');
  await page.$eval('#fntR', (el) => { el.value = '19'; el.dispatchEvent(new Event('input')); });
  await page.click('#gradGrid .grad:nth-child(4)');
  await page.click('#swipeOpts .row[data-value="mute"]');
  assert.deepEqual(await page.evaluate(() => ['orvanta_theme', 'orvanta_chat_font', 'orvanta_grad_a', 'orvanta_grad_b', 'orvanta_swipe_act']
    .map((k) => localStorage.getItem(k))), ['dark', '19', '#30cfd0', '#330867', 'mute']);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.$eval('#pvS', (e) => e.style.fontSize), '19px');
});

test('the crop box becomes a 720 px wide background; the proportion follows the window', async () => {
  const { page } = await settingsPage(h, 'cropper', { viewport: { width: 1280, height: 800 } });
  assert.equal(await page.evaluate(() => chatAreaRatio()), 980 / 800);
  await page.setViewportSize({ width: 500, height: 800 });
  assert.equal(await page.evaluate(() => chatAreaRatio()), 320 / 800);
  await page.setViewportSize({ width: 1280, height: 150 });
  assert.equal(await page.evaluate(() => chatAreaRatio()), 9 / 19.5);
  await page.setViewportSize({ width: 1280, height: 800 });

  const picture = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 1200; c.height = 1600;
    const x = c.getContext('2d');
    x.fillStyle = '#3a7'; x.fillRect(0, 0, 1200, 1600);
    return c.toDataURL('image/png').split(',')[1];
  });
  await page.evaluate(() => go('scrChats'));
  const chooser = page.waitForEvent('filechooser');
  await page.click('#bgGalRow');
  await (await chooser).setFiles({ name: 'bg.png', mimeType: 'image/png', buffer: Buffer.from(picture, 'base64') });
  await page.waitForFunction(() => crop && crop.W > 0);

  // Zooming keeps the box between 0.30 and 0.98 of the area; the picture keeps covering it.
  const fracs = await page.evaluate(() => {
    for (let i = 0; i < 40; i++) cropZoomBox(1.06);
    const big = crop.frac;
    for (let i = 0; i < 60; i++) cropZoomBox(1 / 1.06);
    const small = crop.frac;
    crop.px = 10000; // dragged far right: stops at the box's edge
    cropDraw();
    return { big, small, left: crop.px === crop.box.x };
  });
  assert.deepEqual(fracs, { big: 0.98, small: 0.3, left: true });

  const out = await toastOf(page, () => page.evaluate(() => {
    crop.box = { x: 100, y: 50, w: 300, h: 600 };
    crop.scale = 0.5; crop.px = 0; crop.py = 0;
    cropDone();
  }));
  assert.deepEqual(out, { text: 'Фон установлен', error: false });
  const size = await page.evaluate(() => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
    img.src = localStorage.getItem('orvanta_chat_bg');
  }));
  assert.deepEqual(size, [720, 1440]);
  assert.equal(await page.evaluate(() => document.getElementById('cropOv').classList.contains('active')), false);
  assert.equal((await state(page)).bg, 'gallery');
  assert.deepEqual(await toastOf(page, () => page.click('#bgDefRow')), { text: 'Фон по умолчанию', error: false });
  assert.equal(await page.evaluate(() => localStorage.getItem('orvanta_chat_bg')), '');
});

test('a click on the login copies it: by the clipboard, or by a hidden field when the clipboard refuses', async () => {
  const { page } = await settingsPage(h, 'copier');
  await page.evaluate(() => {
    window.__copied = [];
    window.__refuse = false;
    window.__fields = document.querySelectorAll('textarea').length;
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
      writeText: (t) => (window.__refuse ? Promise.reject(new Error('denied'))
                                         : (window.__copied.push(['clipboard', t]), Promise.resolve())),
    } });
    document.execCommand = (cmd) => { window.__copied.push([cmd, document.activeElement.value]); return true; };
  });
  assert.deepEqual(await toastOf(page, () => page.click('#mLogin')), { text: 'Скопировано', error: false });
  await page.evaluate(() => { window.__refuse = true; });
  assert.deepEqual(await toastOf(page, () => page.click('#mLogin')), { text: 'Скопировано', error: false });
  // The hidden field is gone again.
  assert.deepEqual(await page.evaluate(() => [window.__copied, document.querySelectorAll('textarea').length - window.__fields]),
                   [[['clipboard', 'copier'], ['copy', 'copier']], 0]);
});

test('Escape closes the crop, then the report, then one screen at a time; logging out', async () => {
  const { page, calls } = await settingsPage(h, 'leaver');
  const top = () => page.evaluate(() => stack[stack.length - 1]);
  await page.evaluate(() => { go('scrAccount'); go('scrPass'); reportProblem(); });
  await page.evaluate(() => { document.getElementById('cropOv').classList.add('active'); });
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [cropOv.classList.contains('active'), reportModal.classList.contains('active')]), [false, true]);
  await page.fill('#reportText', 'Не грузится чат');
  assert.equal(await page.evaluate(() => reportLink()),
    'mailto:' + await page.evaluate(() => SUPPORT_EMAIL) + '?subject=Orvanta%3A%20%D0%BF%D1%80%D0%BE%D0%B1%D0%BB%D0%B5%D0%BC%D0%B0&body='
    + encodeURIComponent('Не грузится чат\n\n---\nЛогин: leaver'));
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => reportModal.classList.contains('active')), false);
  assert.equal(await top(), 'scrPass');
  await page.keyboard.press('Escape');
  assert.equal(await top(), 'scrAccount');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  assert.equal(await top(), 'scrMain');
  assert.equal(await page.evaluate(() => go('noSuchScreen') || stack.length), 1);

  await Promise.all([page.waitForURL(/log_wind1\.html$/), page.click('#mainLogout')]);
  assert.ok(calls.some((c) => c.cmd === 'logout'));
  assert.equal(await page.evaluate(() => shellBridge.invoke('current_user')), null);
});
