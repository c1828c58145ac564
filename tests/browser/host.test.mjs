// The page host itself: a page from the asset table, with shellBridge carrying calls
// to the real back end (and through it to the devserver), per user.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';

await run('page host', async (h) => {
  const alice = await h.host('alice');
  const page = await h.open(alice, 'log_wind1.html');
  assert.equal(await page.title(), 'Orvanta - Вход');
  assert.equal(await page.evaluate(() => typeof shellBridge.invoke), 'function');
  assert.equal(await page.evaluate(() => shellBridge.invoke('current_user')), null);
  assert.equal(await page.evaluate(() => shellBridge.invoke('no_such').catch((e) => String(e))),
               'command no_such not found');

  // A whole account round trip through the dispatcher and the devserver.
  await page.evaluate(() => shellBridge.invoke('register', { login: 'alice', username: '', password: 'pw-alice-1' }));
  await page.evaluate(() => shellBridge.invoke('login', { login: 'alice', password: 'pw-alice-1' }));
  assert.equal((await page.evaluate(() => shellBridge.invoke('current_user'))).login, 'alice');

  // A large call goes over the host's WebSocket and answers as a small one does: the same
  // value, the same error, and concurrent calls each get their own answer.
  const large = await page.evaluate(async () => {
    const big = 'x'.repeat(3 * 1024 * 1024);
    const [who, failed, again] = await Promise.all([
      shellBridge.invoke('current_user', { padding: big }),
      shellBridge.invoke('no_such', { padding: big }).catch((e) => String(e)),
      shellBridge.invoke('current_user', { padding: big + 'y' }),
    ]);
    return [who.login, failed, again.login];
  });
  assert.deepEqual(large, ['alice', 'command no_such not found', 'alice']);

  // A large text that needs escaping still arrives as JSON, and one the host cannot read (a lone
  // surrogate) fails its own call without holding up the next.
  const escaped = await page.evaluate(async () => {
    const big = 'x'.repeat(2 * 1024 * 1024);
    const mixed = await shellBridge.invoke('current_user', { padding: 'é"\\\n\u0001' + big, n: 1, skip: undefined });
    const lone = await shellBridge.invoke('current_user', { padding: big + '\ud800' }).catch((e) => String(e));
    const after = await shellBridge.invoke('current_user', { padding: big });
    return [mixed.login, lone, after.login];
  });
  assert.deepEqual(escaped, ['alice', 'bad call', 'alice']);

  // A call still on its way when the page moves on answers nothing of the next page: each
  // page load's calls carry a key of their own, and the next page's calls of the same numbers
  // get their own answers (the first page's would be a failure).
  await page.evaluate(() => {
    const big = 'x'.repeat(3 * 1024 * 1024);
    shellBridge.invoke('no_such', { padding: big }).catch(() => {});
    shellBridge.invoke('no_such').catch(() => {});
    location.href = 'reg_wind1.html';
  });
  await page.waitForFunction(() => location.pathname === '/reg_wind1.html' && typeof shellBridge === 'object');
  const next = await page.evaluate(async () => {
    const big = 'y'.repeat(3 * 1024 * 1024);
    const answers = await Promise.all([shellBridge.invoke('current_user', { padding: big }),
                                       shellBridge.invoke('current_user')]);
    return answers.map((u) => u.login);
  });
  assert.deepEqual(next, ['alice', 'alice']);

  // A second user has a host of its own: nobody is logged in there.
  const bob = await h.host('bob');
  const bobPage = await h.open(bob, 'log_wind1.html');
  assert.equal(await bobPage.evaluate(() => shellBridge.invoke('current_user')), null);

  // The opener's scheme check holds in the host too.
  assert.match(await page.evaluate(() => shellBridge.openExternal('javascript:alert(1)').catch((e) => String(e))),
               /not allowed/);
  await page.evaluate(() => shellBridge.invoke('logout'));
  assert.equal(await page.evaluate(() => shellBridge.invoke('current_user')), null);
});
