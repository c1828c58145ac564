// settings_page: the settings page for a browser test, with what its tests read and record.

// settingsPage opens the page for a new user (registered and logged in unless `login` is false),
// with local storage preset, and waits until its loading has ended.
export async function settingsPage(h, user, { login = true, storage = {}, viewport } = {}) {
  const host = await h.host(user);
  const context = await h.browser.newContext(viewport ? { viewport } : {});
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  await page.goto(host.url + 'settings_template.html');
  await page.waitForSelector('body[data-ready="1"]');
  await page.evaluate(async ([name, pw, on, preset]) => {
    if (on) {
      await shellBridge.invoke('register', { login: name, username: '', password: pw });
      await shellBridge.invoke('login', { login: name, password: pw });
    }
    localStorage.clear();
    for (const [k, v] of Object.entries(preset)) localStorage.setItem(k, v);
  }, [user, `Pw-${user}-1!`, login, storage]);
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  return { host, page, problems, calls: recordCalls(page) };
}

// goTo opens a screen and waits until it has slid into place: a click while it still moves can
// miss what it aims at.
export async function goTo(page, id) {
  await page.evaluate((s) => go(s), id);
  await page.waitForFunction((s) => document.getElementById(s).getAnimations().length === 0, id);
}

// recordCalls lists the commands (with their arguments) the page sends from now on; its
// `pending` counts those not yet answered.
export function recordCalls(page) {
  const calls = [];
  calls.pending = 0;
  const isCall = (r) => r.url().endsWith('/__shell/invoke');
  page.on('request', (r) => {
    if (!isCall(r)) return;
    calls.push(JSON.parse(r.postData()));
    calls.pending++;
  });
  const ended = (r) => { if (isCall(r)) calls.pending--; };
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  return calls;
}

// answered waits until every command recorded in `calls` has its answer.
export async function answered(calls) {
  for (let waited = 0; calls.pending > 0 && waited < 60000; waited += 50) {
    await new Promise((r) => setTimeout(r, 50));
  }
}

// failCommand makes the page host answer one command with a failure.
export async function failCommand(page, cmd, error) {
  await page.route('**/__shell/invoke', (route) => {
    if (JSON.parse(route.request().postData()).cmd === cmd) {
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error }) });
    }
    return route.continue();
  });
}

// toastOf clears the toast, runs the action and returns the toast it then shows.
export async function toastOf(page, action) {
  await page.evaluate(() => { const t = document.getElementById('toast'); t.textContent = ''; });
  await action();
  await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
  return page.evaluate(() => {
    const t = document.getElementById('toast');
    return { text: t.textContent, error: t.classList.contains('error') };
  });
}

// state reads what the screens show.
export const state = (page) => page.evaluate(() => ({
  name: document.getElementById('mName').textContent,
  login: document.getElementById('mLogin').textContent,
  font: document.getElementById('fntV').textContent,
  rad: document.getElementById('radV').textContent,
  grad: [...document.querySelectorAll('#gradGrid .grad')].map((g, i) => (g.classList.contains('on') ? i : -1)).filter((i) => i >= 0),
  bg: document.getElementById('bgDefRow').classList.contains('on') ? 'default' : 'gallery',
  swipe: document.querySelector('#swipeOpts .row.on')?.getAttribute('data-value') || null,
  theme: document.getElementById('themeT').checked,
  links: document.getElementById('linkT').checked,
  perms: ['pFwd', 'pVoice', 'pCircle'].map((id) => document.getElementById(id).checked),
  lastSeen: document.getElementById('lsT').checked,
  autodel: document.getElementById('adV').textContent,
  autodelTick: document.querySelector('#adOpts .row.on')?.getAttribute('data-value') || null,
  blocked: document.getElementById('blV').textContent,
  inact: document.getElementById('inV').textContent,
  inactTick: document.querySelector('#inOpts .row.on')?.getAttribute('data-value') || null,
  preview: document.getElementById('pvS').style.background,
}));
