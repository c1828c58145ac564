// The trust badge and the safety-number dialog: the badge's looks by state, marking a contact
// verified from the dialog, comparing a pasted scan code, and a late trust answer for a chat
// that is no longer open.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { openPair, openChat } from './media_pair.mjs';

await run('safety dialog', async (h) => {
  const [alice, bob] = await openPair(h);
  const ap = alice.page;
  const toast = async (text) => {
    try {
      await ap.waitForFunction((t) => window.__toasts.includes(t), text, { timeout: 20000 });
    } catch (e) {
      throw new Error(`no toast "${text}"; seen: ${JSON.stringify(await ap.evaluate(() => window.__toasts))}`);
    }
  };
  const badge = () => ap.evaluate(() => {
    const b = document.getElementById('chatTrustBadge');
    return b && [b.textContent, b.style.color, b.style.backgroundColor, b.title];
  });

  const looks = [
    ['verified', ['🔒 verified', 'rgb(31, 138, 76)', 'rgb(232, 245, 236)', 'verified']],
    ['unchanged', ['🔒', 'rgb(85, 85, 85)', 'rgb(238, 238, 238)', 'unchanged']],
    ['unknown', ['🔒 new', 'rgb(122, 91, 0)', 'rgb(255, 243, 205)', 'unknown']],
    ['changed', ['⚠ key changed', 'rgb(165, 28, 28)', 'rgb(253, 236, 234)', 'changed']],
    ['bogus', ['🔒 new', 'rgb(122, 91, 0)', 'rgb(255, 243, 205)', 'unknown']],
    ['', ['🔒 new', 'rgb(122, 91, 0)', 'rgb(255, 243, 205)', 'unknown']],
  ];
  for (const [state, want] of looks) {
    await ap.evaluate((s) => renderTrustBadge(s), state);
    assert.deepEqual(await badge(), want, state);
  }
  assert.equal(await ap.evaluate(() => document.getElementById('chatName').nextElementSibling.id), 'chatTrustBadge');

  // The badge opens the dialog for the open chat.
  await ap.click('#chatTrustBadge');
  await ap.waitForFunction(() => document.getElementById('safetyModal')?.style.display === 'flex');
  const shown = await ap.evaluate(() => ({
    peer: document.getElementById('safetyModal').dataset.peer,
    digits: document.getElementById('safetyDigits').textContent.replace(/\s/g, '').length,
    scan: document.getElementById('safetyScanCode').value,
    banner: document.getElementById('safetyChange').dataset.change,
  }));
  assert.equal(shown.peer, 'bob');
  assert.equal(shown.digits, 60);
  assert.match(shown.scan, /^OCSAFETYv1:/);

  // A code that differs from Bob's is refused and the dialog stays open.
  const forged = shown.scan.slice(0, -1) + (shown.scan.endsWith('A') ? 'B' : 'A');
  await ap.fill('#safetyPeerCode', forged);
  await ap.click('#safetyVerifyBtn');
  await toast('Скан-код не совпадает! Возможна подмена ключа.');
  assert.equal(await ap.evaluate(() => document.getElementById('safetyModal').style.display), 'flex');

  // Bob's own scan code for the pair matches and verifies him.
  const bobsCode = await bob.page.evaluate(async () => (await shellBridge.invoke('view_safety_number', { peerLogin: 'alice' })).scan_code);
  await ap.fill('#safetyPeerCode', bobsCode);
  await ap.click('#safetyVerifyBtn');
  await toast('Скан-код совпал, контакт отмечен как проверенный.');
  await ap.waitForFunction(() => document.getElementById('chatTrustBadge').textContent === '🔒 verified');

  // Marking verified closes the dialog at once and passes the code it showed.
  await ap.evaluate(() => { renderTrustBadge('unknown'); window.__calls = []; });
  await ap.click('#safetyMarkVerifiedBtn');
  assert.equal(await ap.evaluate(() => document.getElementById('safetyModal').style.display), 'none');
  await toast('Контакт отмечен как проверенный');
  await ap.waitForFunction(() => document.getElementById('chatTrustBadge').textContent === '🔒 verified');
  const marked = await ap.evaluate(() => window.__calls.find((c) => c.cmd === 'mark_peer_verified').args);
  assert.deepEqual(marked, { peerLogin: 'bob', scanCode: shown.scan });

  // Bob's trust answer arrives after Alice has moved to her saved messages: the badge ignores it.
  // The test answers when it chooses, so a slow machine cannot answer before the move.
  await ap.evaluate(() => {
    window.__fake.get_peer_trust_state = (args, real) => (args.peerLogin === 'bob'
      ? new Promise((r) => { window.__answerTrust = () => r('changed'); }) : real('get_peer_trust_state', args));
  });
  const openBobAndAnswerLater = () => ap.evaluate(async () => {
    window.__answerTrust = null;
    selectContact('bob');
    while (!window.__answerTrust) await new Promise((r) => setTimeout(r, 20));
  });
  await openBobAndAnswerLater();
  assert.equal((await badge())[0], '🔒 new');
  await openChat(alice, 'alice');
  await ap.evaluate(() => window.__answerTrust());
  await ap.waitForTimeout(300);
  assert.notEqual((await badge())[0], '⚠ key changed');
  // ...while the same late answer does show when Bob's chat is still open.
  await openBobAndAnswerLater();
  await ap.evaluate(() => window.__answerTrust());
  await ap.waitForFunction(() => document.getElementById('chatTrustBadge').textContent === '⚠ key changed');

  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
