// chat_page: a logged-in chat page for a browser test. `chatPage` registers and logs in the
// user through the host's bridge (the chat page without a session goes to the login page), opens
// "messages.html" and waits until the page knows its user; every console error and uncaught
// exception of the page is collected in `problems`.
//
//   const alice = await chatPage(h, 'alice');
//   await alice.page.evaluate(() => currentUser);   // 'alice'
//   assert.deepEqual(alice.problems, []);
export async function chatPage(h, user, { password = `pw-${user}-1`, contextOptions } = {}) {
  // The page and its back end share one time zone, as they share one process in the shell.
  const zone = contextOptions && contextOptions.timezoneId;
  const host = await h.host(user, zone ? { env: { TZ: zone } } : {});
  const context = await h.browser.newContext(contextOptions || {});
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  await invokeOnHost(host, 'register', { login: user, username: '', password });
  await invokeOnHost(host, 'login', { login: user, password });
  await page.goto(host.url + 'messages.html');
  await page.waitForFunction((login) => currentUser === login, user, { timeout: 60000 }).catch(async (e) => {
    const seen = await page.evaluate(() => [location.pathname, document.getElementById('toast')?.textContent || ''])
      .catch(() => ['?', '?']);
    throw new Error(`${e.message}; page ${seen[0]}, toast "${seen[1]}", problems ${JSON.stringify(problems)}`);
  });
  return { user, host, context, page, problems };
}

// invokeOnHost calls a back-end command of a user's page host straight over HTTP, with no page.
export async function invokeOnHost(host, cmd, args = {}) {
  const r = await fetch(host.url + '__shell/invoke', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }),
  });
  const body = await r.json();
  if (!body.ok) throw new Error(String(body.error));
  return body.value;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// until polls a condition of the test's own records (a minute at most, as the page waits do).
export async function until(cond, what) {
  for (const end = Date.now() + 60000; !(await cond());) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
