// The login page runs one login at a time: while one is on its way, Enter, the button and the
// saved accounts start nothing more. The settings page tells a failed profile load.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Harness } from './harness.mjs';
import { invokeOnHost } from './chat_page.mjs';

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

// holdLogins keeps every login command of the page waiting until `release`, and counts them.
async function holdLogins(page) {
  const seen = [];
  const held = [];
  await page.route('**/__shell/invoke', (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    seen.push(body.cmd);
    if (body.cmd !== 'login' && body.cmd !== 'login_remembered') return route.continue();
    held.push(route);
    return undefined;
  });
  return {
    logins: () => seen.filter((c) => c === 'login' || c === 'login_remembered'),
    // Every call the page made before this one has reached the route once this one has.
    settled: async () => {
      const mark = seen.length;
      await page.evaluate(() => { shellBridge.invoke('list_remembered').catch(() => {}); });
      while (!seen.slice(mark).includes('list_remembered')) await new Promise((r) => setTimeout(r, 20));
    },
    release: () => Promise.all(held.splice(0).map((r) => r.fulfill({
      contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'сервер недоступен' }),
    }))),
  };
}

test('while a login runs, Enter, the button and a saved account start no second one', async () => {
  const host = await h.host('loginbusy');
  await invokeOnHost(host, 'register', { login: 'saved1', username: '', password: 'pw-saved-1' });
  await invokeOnHost(host, 'remember_user', { login: 'saved1', name: 'Сохранённый', password: 'pw-saved-1' });
  const page = await (await h.browser.newContext()).newPage();
  await page.goto(host.url + 'log_wind1.html');
  await page.waitForSelector('#accountsBtn:visible');
  const logins = await holdLogins(page);

  await page.fill('#loginInput', 'saved1');
  await page.fill('#passwordInput', 'wrong');
  await page.press('#passwordInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('loginBtn').disabled);
  await page.press('#passwordInput', 'Enter');
  await page.press('#loginInput', 'Enter');
  await page.evaluate(() => handleLogin());
  await page.click('#accountsBtn');
  await page.click('#accountsList .acc-row');
  await logins.settled();
  assert.deepEqual(logins.logins(), ['login']);

  // Once it has failed, the next try goes out.
  await logins.release();
  await page.waitForFunction(() => !document.getElementById('loginBtn').disabled);
  assert.equal(await page.textContent('#toast'), 'сервер недоступен');
  await page.click('#accountsList .acc-row');
  await page.waitForFunction(() => document.getElementById('loginBtn').disabled);
  assert.deepEqual(logins.logins(), ['login', 'login_remembered']);
  await logins.release();
  await page.context().close();
});

test('settings: a failed profile load shows its error', async () => {
  const host = await h.host('profilefail');
  await invokeOnHost(host, 'register', { login: 'profilefail', username: '', password: 'Pw-profile-1!' });
  await invokeOnHost(host, 'login', { login: 'profilefail', password: 'Pw-profile-1!' });
  const page = await (await h.browser.newContext()).newPage();
  await page.route('**/__shell/invoke', (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd !== 'profile_get') return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'профиль не прочитан' }) });
  });
  await page.goto(host.url + 'settings_template.html');
  await page.waitForSelector('body[data-ready="1"]');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent,
    document.getElementById('toast').classList.contains('error')]), ['профиль не прочитан', true]);
  // The page still loads with the defaults.
  assert.equal(await page.inputValue('#aBio'), '');
  assert.equal(await page.evaluate(() => document.getElementById('mLogin').textContent), '@profilefail');
  await page.context().close();
});
