// Two people on the chat page: Alice adds Bob through the dialog and writes; Bob's open chat
// shows the messages when the new-message event arrives. Markup in a message arrives
// sanitised and no script of it runs.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { chatPage } from './chat_page.mjs';

await run('chat conversation', async (h) => {
  const alice = await chatPage(h, 'alice');
  const bob = await chatPage(h, 'bob');

  // Each adds the other through the add dialog.
  for (const [me, other] of [[alice, 'bob'], [bob, 'alice']]) {
    await me.page.evaluate(() => showAddContactModal());
    await me.page.fill('#contactLoginInput', other);
    await me.page.evaluate(() => addContact());
    await me.page.waitForSelector(`.contact-item[data-login="${other}"]`, { timeout: 20000 });
    assert.equal(await me.page.textContent('#toast'), 'Контакт добавлен!');
    await me.page.click(`.contact-item[data-login="${other}"]`);
    await me.page.waitForFunction((l) => currentContact && currentContact.login === l, other);
  }
  assert.equal(await alice.page.textContent('#chatName'), 'bob');
  assert.equal(await alice.page.isVisible('#welcomeScreen'), false);

  // Bob records when the event comes in, to tell the event from the 15 s pull.
  await bob.page.evaluate(() => {
    window.__events = [];
    __listen('orvanta://new-message', (e) => window.__events.push({ at: Date.now(), payload: e.payload }));
  });

  await alice.page.evaluate(() => {
    window.__toasts = [];
    const el = document.getElementById('toast');
    new MutationObserver(() => __toasts.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  const texts = [
    'Привет, Боб!',
    '**жирный** и _курсив_ и `код`',
    '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script><a href="javascript:window.__pwned=3">ссылка</a>',
  ];
  for (const t of texts) {
    await alice.page.fill('#messageInput', t);
    await alice.page.press('#messageInput', 'Enter');
    // The composer empties at once; the sent bubble follows the send's answer.
    assert.equal(await alice.page.inputValue('#messageInput'), '');
  }
  // What is typed while sends are on their way stays in the composer.
  await alice.page.fill('#messageInput', 'черновик');
  await alice.page.waitForFunction((n) => document.querySelectorAll('#messageContainer .message-sent').length === n,
                                   texts.length, { timeout: 20000 });
  assert.equal(await alice.page.inputValue('#messageInput'), 'черновик');
  assert.deepEqual(await alice.page.evaluate(() => window.__toasts), []);
  await alice.page.fill('#messageInput', '');

  await bob.page.waitForFunction((n) => document.querySelectorAll('#messageContainer .message-received').length === n,
                                 texts.length, { timeout: 20000 });
  const seen = await bob.page.evaluate(() => ({
    events: window.__events,
    bubbles: [...document.querySelectorAll('#messageContainer .message-received .message-text')].map((e) => e.textContent.trim()),
    strong: document.querySelector('#messageContainer strong')?.textContent,
    code: document.querySelector('#messageContainer code')?.textContent,
    pwned: window.__pwned,
    scripts: document.querySelectorAll('#messageContainer script').length,
    handlers: [...document.querySelectorAll('#messageContainer *')]
      .flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => n.startsWith('on')),
    links: [...document.querySelectorAll('#messageContainer a')].map((a) => a.getAttribute('href') || ''),
  }));
  assert.ok(seen.events.length >= 1, 'the new-message event reached the page');
  assert.equal(seen.events[0].payload.sender_login, 'alice');
  // The three sends run side by side: a loaded machine may deliver them in any order.
  assert.ok(seen.bubbles.includes('Привет, Боб!'), seen.bubbles.join(' | '));
  assert.equal(seen.strong, 'жирный');
  assert.equal(seen.code, 'код');
  assert.ok(seen.bubbles.some((b) => /ссылка/.test(b)), seen.bubbles.join(' | '));
  assert.equal(seen.pwned, undefined);
  assert.equal(seen.scripts, 0);
  assert.deepEqual(seen.handlers, []);
  assert.ok(seen.links.every((href) => !/^\s*javascript:/i.test(href)), seen.links.join(' '));

  // Messages that arrive while the chat is open are drawn once, also after a full reload.
  await bob.page.evaluate(() => qt.loadMessages('alice'));
  await bob.page.waitForFunction(() => !window.__loadInFlight);
  assert.equal(await bob.page.locator('#messageContainer .message').count(), texts.length);

  // Bob answers; Alice's page shows it.
  await bob.page.fill('#messageInput', 'Привет, Алиса');
  await bob.page.press('#messageInput', 'Enter');
  await alice.page.waitForFunction(() => [...document.querySelectorAll('#messageContainer .message-received')]
    .some((e) => e.textContent.includes('Привет, Алиса')), null, { timeout: 20000 });

  await alice.page.waitForTimeout(300);
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
