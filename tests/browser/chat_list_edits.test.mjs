// The chat list follows an edit and a deletion of the last message as it follows a new one: on
// the sender's and on the receiver's side, the unread badge included, and after a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { pair } from './chat_pair.mjs';

let h;
let alice;
let bob;

before(async () => {
  h = await Harness.start();
  [alice, bob] = await pair(h, 'alice', 'bob');
  // Bob has no chat open: what alice sends is counted as unread.
  await bob.page.evaluate(() => {
    currentContact = null;
    showWelcomeScreen();
    UNREAD.alice = 0;
    saveChatMeta();
  });
});
after(async () => { if (h) await h.close(); });

// row reads a chat's row in the list: its preview line and its badge ("" when hidden).
const row = (page, login) => page.evaluate((l) => {
  const r = document.querySelector(`.contact-item[data-login="${l}"]`);
  const badge = r.querySelector('.ci-badge');
  return [r.querySelector('.ci-preview').textContent, badge.style.display === 'none' ? '' : badge.textContent];
}, login);

async function waitRow(page, login, want) {
  try {
    await page.waitForFunction(([l, w]) => {
      const r = document.querySelector(`.contact-item[data-login="${l}"]`);
      if (!r) return false;
      const badge = r.querySelector('.ci-badge');
      return r.querySelector('.ci-preview').textContent === w[0] &&
        (badge.style.display === 'none' ? '' : badge.textContent) === w[1];
    }, [login, want], { timeout: 60000, polling: 100 });
  } catch (e) {
    throw new Error(`row of ${login}: want ${JSON.stringify(want)}, have ${JSON.stringify(await row(page, login))}`);
  }
}

async function reload(p, other) {
  await p.page.reload();
  await p.page.waitForFunction((l) => currentUser === l, p.user, { timeout: 60000 }).catch(async (e) => {
    const where = await p.page.evaluate(() => [location.pathname, document.getElementById('toast')?.textContent || '']).catch(() => []);
    throw new Error(`${e.message}; ${p.user}'s page after the reload: ${JSON.stringify(where)}`);
  });
  await p.page.waitForSelector(`.contact-item[data-login="${other}"]`, { timeout: 60000 });
  // The page loads the previews itself; awaiting a load of them makes the moment certain.
  await p.page.evaluate(() => loadPreviews());
}

let first;

test('an edit of the last message: both lists show the new text, also after a reload', async () => {
  first = await alice.page.evaluate(async () => {
    await qt.sendMessage('bob', 'первый вариант');
    return String(messages[messages.length - 1].message_group_id);
  });
  await waitRow(bob.page, 'alice', ['первый вариант', '1']);
  await alice.page.evaluate((id) => { startEdit(id); commitEdit('исправленный'); }, first);
  await waitRow(alice.page, 'bob', ['Вы: исправленный', '']);
  await waitRow(bob.page, 'alice', ['исправленный', '1']);

  await reload(alice, 'bob');
  await reload(bob, 'alice');
  assert.deepEqual(await row(alice.page, 'bob'), ['Вы: исправленный', '']);
  assert.deepEqual(await row(bob.page, 'alice'), ['исправленный', '1']);
});

test('a deletion for everyone of the last message: the preview and the badge go back at once', async () => {
  await alice.page.evaluate(() => selectContact('bob'));
  await alice.page.waitForFunction(() => window.__lastRendered === 'bob' && !window.__loadInFlight, null, { timeout: 60000 });
  const doomed = await alice.page.evaluate(async () => {
    await qt.sendMessage('bob', 'удалю');
    return String(messages[messages.length - 1].message_group_id);
  });
  await waitRow(bob.page, 'alice', ['удалю', '2']);
  await alice.page.evaluate((id) => openDelete([id]), doomed);
  await alice.page.check('#delAll');
  await alice.page.click('.op-modal button:has-text("Удалить")');
  await waitRow(alice.page, 'bob', ['Вы: исправленный', '']);
  await waitRow(bob.page, 'alice', ['исправленный', '1']);

  await reload(alice, 'bob');
  await reload(bob, 'alice');
  assert.deepEqual(await row(alice.page, 'bob'), ['Вы: исправленный', '']);
  assert.deepEqual(await row(bob.page, 'alice'), ['исправленный', '1']);
});

test('no page errors', () => {
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
