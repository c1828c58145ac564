// The start, login and registration pages through the page host, against the real back end and
// a devserver: the registration checks and their order, login and its failure, the remembered
// accounts (quick login, forgetting), the start page's choice and the registration's return target.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Harness } from './harness.mjs';
import { invokeOnHost } from './chat_page.mjs';

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

// toastOf clears the page's toast, runs the action and returns the toast it then shows.
async function toastOf(page, action) {
  await page.evaluate(() => { const t = document.getElementById('toast'); t.textContent = ''; t.className = 'toast'; });
  await action();
  await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
  return page.evaluate(() => {
    const t = document.getElementById('toast');
    return { text: t.textContent, error: t.classList.contains('error') };
  });
}

// recordCalls returns the list of the commands the page sends from now on.
function recordCalls(page) {
  const calls = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/__shell/invoke')) calls.push(JSON.parse(r.postData()).cmd);
  });
  return calls;
}

async function fillRegistration(page, { name = '', login = '', password = '', confirm = password, terms = true }) {
  await page.fill('#nameInput', name);
  await page.fill('#loginInput', login);
  await page.fill('#passwordInput', password);
  await page.fill('#confirmInput', confirm);
  await page.setChecked('#termsCheckbox', terms);
}

const EMPTY = 'Заполните все поля!';
const TERMS = 'Необходимо согласие с правилами';
const MISMATCH = 'Пароли не совпадают!';
const LOGIN_LEN = 'Логин должен быть от 4 до 20 символов!';
const NAME_LEN = 'Имя должно быть от 4 до 20 символов!';
const PW_LEN = 'Пароль должен быть от 8 до 25 символов!';
const PW_CLASSES = 'Пароль должен содержать заглавные и строчные буквы, цифры и спецсимволы!';

test('registration checks run in order, count UTF-16 units and send nothing when one fails', async () => {
  const host = await h.host('reg-checks');
  const page = await h.open(host, 'reg_wind1.html');
  const calls = recordCalls(page);
  const ok = { name: 'Valid', login: 'valid', password: 'Passw0rd!' };
  const smile = '😀'; // one code point, two UTF-16 units
  const cases = [
    [{}, EMPTY],
    [{ ...ok, name: '    ' }, EMPTY],
    [{ ...ok, login: ' \t ' }, EMPTY],
    [{ ...ok, confirm: '' }, EMPTY],
    [{ ...ok, confirm: 'Other0rd!', terms: false }, TERMS],
    [{ ...ok, confirm: 'Other0rd!' }, MISMATCH],
    [{ ...ok, login: 'abc' }, LOGIN_LEN],
    [{ ...ok, login: 'a'.repeat(21) }, LOGIN_LEN],
    [{ ...ok, login: 'a'.repeat(20), name: 'abc' }, NAME_LEN],
    [{ ...ok, login: smile.repeat(11) }, LOGIN_LEN],
    [{ ...ok, login: smile.repeat(10), name: 'abc' }, NAME_LEN],
    [{ ...ok, login: '  abcd  ', name: 'abc' }, NAME_LEN],
    [{ ...ok, name: 'n'.repeat(21) }, NAME_LEN],
    [{ ...ok, name: 'n'.repeat(20), password: 'Pw1!' }, PW_LEN],
    [{ ...ok, password: 'Pw1!' + 'x'.repeat(22) }, PW_LEN],
    [{ ...ok, password: 'pw1!' + 'x'.repeat(21) }, PW_CLASSES],
    [{ ...ok, password: 'password1!' }, PW_CLASSES],
    [{ ...ok, password: 'PASSWORD1!' }, PW_CLASSES],
    [{ ...ok, password: 'Password!!' }, PW_CLASSES],
    [{ ...ok, password: 'Password11' }, PW_CLASSES],
    [{ ...ok, password: 'Passwor1中中' }, PW_CLASSES],
    [{ ...ok, password: 'Password1²' }, PW_CLASSES],
  ];
  for (const [fields, message] of cases) {
    await fillRegistration(page, fields);
    const toast = await toastOf(page, () => page.click('#registerBtn'));
    assert.deepEqual(toast, { text: message, error: true }, JSON.stringify(fields));
  }
  // Enter in a field runs the same checks.
  await fillRegistration(page, { ...ok, login: 'abc' });
  assert.equal((await toastOf(page, () => page.press('#confirmInput', 'Enter'))).text, LOGIN_LEN);
  assert.deepEqual(calls, []);

  // A space is a special character here; the back end refuses it.
  await fillRegistration(page, { ...ok, password: 'Pass word1' });
  const refused = await toastOf(page, () => page.click('#registerBtn'));
  assert.deepEqual(refused, { text: 'Логин, имя и пароль не должны содержать пробелы', error: true });
  assert.equal(await page.inputValue('#passwordInput'), 'Pass word1');
  assert.equal(await page.isEnabled('#registerBtn'), true);

  // Cyrillic letters in both cases fill the letter classes; the account is made.
  await fillRegistration(page, { name: 'Дарья', login: 'darya', password: 'Пароль7!' });
  const made = await toastOf(page, () => page.click('#registerBtn'));
  assert.deepEqual(made, { text: 'Регистрация прошла успешно!', error: false });
  assert.ok(await page.isVisible('#rememberModal'));
  assert.deepEqual(calls, ['register', 'register']);
  await Promise.all([page.waitForURL(/log_wind1\.html$/), page.click('#rememberNo')]);
});

// logOutFromChat logs out with the chat page already left: a chat page that sees its session
// gone leaves for the start page by itself, and that would race the test's own navigation.
async function logOutFromChat(page, host) {
  await page.goto('about:blank');
  await invokeOnHost(host, 'logout');
}

test('login: empty fields, wrong password, remembered account, quick login and forgetting', async () => {
  const host = await h.host('login');
  const page = await h.open(host, 'log_wind1.html');
  await page.evaluate(() => shellBridge.invoke('register', { login: 'carol', username: 'Carol', password: 'Secret-pw1' }));
  await page.reload();
  assert.equal(await page.isVisible('#accountsBtn'), false);
  assert.equal(await page.isChecked('#rememberMe'), false);

  await page.fill('#loginInput', '   ');
  await page.fill('#passwordInput', 'Secret-pw1');
  assert.deepEqual(await toastOf(page, () => page.click('#loginBtn')), { text: EMPTY, error: true });

  await page.fill('#loginInput', 'carol');
  await page.fill('#passwordInput', 'wrong-pw');
  const wrong = await toastOf(page, () => page.press('#passwordInput', 'Enter'));
  assert.deepEqual(wrong, { text: 'Неверный логин или пароль', error: true });
  assert.equal(await page.isEnabled('#loginBtn'), true);
  assert.equal(await page.isVisible('#loader'), false);
  assert.equal(await page.inputValue('#loginInput'), 'carol');

  // Without the remember box nothing is kept: the start page asks for the login again.
  await page.fill('#loginInput', 'carol');
  await page.fill('#passwordInput', 'Secret-pw1');
  await Promise.all([page.waitForURL(/messages\.html$/), page.click('#loginBtn')]);
  await page.goto('about:blank');
  await Promise.all([page.waitForURL(/log_wind1\.html$/), page.goto(host.url + 'index.html')]);
  assert.deepEqual(await page.evaluate(() => shellBridge.invoke('list_remembered')), []);

  // The login is trimmed; the remember box adds the account to the saved ones.
  await page.fill('#loginInput', '  carol ');
  await page.fill('#passwordInput', 'Secret-pw1');
  await page.check('#rememberMe');
  await Promise.all([page.waitForURL(/messages\.html$/), page.click('#loginBtn')]);

  // The start page logs in by itself while the account is remembered.
  await Promise.all([page.waitForURL(/messages\.html$/), page.goto(host.url + 'index.html')]);

  await logOutFromChat(page, host);
  await Promise.all([page.waitForURL(/log_wind1\.html$/), page.goto(host.url + 'index.html')]);
  await page.waitForSelector('#accountsBtn', { state: 'visible' });
  await page.click('#accountsBtn');
  assert.ok(await page.isVisible('#accountsModal'));
  const rows = await page.$$eval('#accountsList .acc-row', (els) => els.map((e) => ({
    badge: e.querySelector('.acc-badge').textContent,
    name: e.querySelector('.acc-name').textContent,
    login: e.querySelector('.acc-login').textContent,
  })));
  assert.equal(rows.length, 1);
  assert.equal(rows[0].login, '@carol');
  assert.equal(rows[0].badge, rows[0].name[0].toUpperCase());

  // Quick login.
  await Promise.all([page.waitForURL(/messages\.html$/), page.click('#accountsList .acc-row')]);
  assert.equal((await page.evaluate(() => shellBridge.invoke('current_user'))).login, 'carol');

  // Names are text, never markup.
  await logOutFromChat(page, host);
  const markup = '<img src=x onerror="window.__ran=1">';
  await invokeOnHost(host, 'remember_user', { login: 'carol', name: markup, password: 'Secret-pw1' });
  await page.goto(host.url + 'log_wind1.html');
  await page.waitForSelector('#accountsBtn', { state: 'visible' });
  await page.click('#accountsBtn');
  assert.equal(await page.textContent('#accountsList .acc-name'), markup);
  assert.equal(await page.$('#accountsList img'), null);
  assert.equal(await page.evaluate(() => window.__ran), undefined);

  // A quick login that fails shows the back end's text and leaves the dialog open.
  await page.evaluate(() => shellBridge.invoke('remember_user', { login: 'carol', name: 'Carol', password: 'not-hers' }));
  const failed = await toastOf(page, () => page.click('#accountsList .acc-row'));
  assert.deepEqual(failed, { text: 'Неверный логин или пароль', error: true });
  assert.ok(await page.isVisible('#accountsModal'));
  assert.equal(await page.isEnabled('#loginBtn'), true);
  assert.match(page.url(), /log_wind1\.html$/);

  // Forgetting the last account closes the dialog and hides the button; the row is not entered.
  await page.click('#accountsList .acc-forget');
  await page.waitForSelector('#accountsBtn', { state: 'hidden' });
  assert.equal(await page.isVisible('#accountsModal'), false);
  assert.match(page.url(), /log_wind1\.html$/);
  assert.deepEqual(await page.evaluate(() => shellBridge.invoke('list_remembered')), []);
  assert.equal(await page.evaluate(() => shellBridge.invoke('current_user')), null);
});

test('the start page goes to the login page when nobody can log in by itself', async () => {
  const host = await h.host('start');
  const page = await h.open(host, 'log_wind1.html');
  await page.evaluate(() => localStorage.setItem('orvanta_theme', 'dark'));
  await Promise.all([page.waitForURL(/log_wind1\.html$/), page.goto(host.url + 'index.html')]);
});

test('registration returns to the settings page when started there, else to the login page', async () => {
  const host = await h.host('return');
  const page = await h.open(host, 'reg_wind1.html');
  // The settings page stands in as an empty page here.
  await page.route('**/settings_template.html', (r) => r.fulfill({ contentType: 'text/html', body: '<title>settings</title>' }));
  const returnKey = () => page.evaluate(() => localStorage.getItem('orvanta_reg_return'));

  await page.evaluate(() => localStorage.setItem('orvanta_reg_return', 'settings'));
  await Promise.all([page.waitForURL(/settings_template\.html$/), page.click('#backToLogin')]);
  assert.equal(await returnKey(), null);

  await page.goto(host.url + 'reg_wind1.html');
  await Promise.all([page.waitForURL(/log_wind1\.html$/), page.click('#backToLogin')]);

  // After the remember dialog too, and "Запомнить" keeps the name as entered.
  await page.goto(host.url + 'reg_wind1.html');
  await page.evaluate(() => localStorage.setItem('orvanta_reg_return', 'settings'));
  await fillRegistration(page, { name: 'Ellie', login: 'ellie', password: 'Ellie-pw9' });
  await page.click('#registerBtn');
  await page.waitForSelector('#rememberModal', { state: 'visible' });
  await Promise.all([page.waitForURL(/settings_template\.html$/), page.click('#rememberYes')]);
  assert.equal(await returnKey(), null);
  await page.goto(host.url + 'log_wind1.html');
  const saved = await page.evaluate(() => shellBridge.invoke('list_remembered'));
  assert.deepEqual(saved.map((a) => [a.login, a.name]), [['ellie', 'Ellie']]);
  // Registration leaves nobody logged in.
  assert.equal(await page.evaluate(() => shellBridge.invoke('current_user')), null);
});
