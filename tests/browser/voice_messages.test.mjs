// Voice messages with chromium's fake microphone: a tap switches the mode, a hold records and
// sends on release, sliding up locks, cancel drops, a too-short hold sends nothing; Bob plays
// the recordings one after another, and a stored speed the engine refuses plays at 1.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { openPair, openChat, calls } from './media_pair.mjs';

await run('voice messages', async (h) => {
  const [alice, bob] = await openPair(h);
  const ap = alice.page;
  const mic = await ap.locator('#micBtn').boundingBox();
  const at = { x: mic.x + mic.width / 2, y: mic.y + mic.height / 2 };
  const press = async () => { await ap.mouse.move(at.x, at.y); await ap.mouse.down(); };
  const recording = () => ap.waitForFunction(() => recState === 'holding' && mediaRecorder && mediaRecorder.state === 'recording');
  const sends = async () => (await calls(alice, 'send_voice')).length;

  // A quick tap switches to circles and back; the icon follows.
  const icon = () => ap.evaluate(() => document.getElementById('micBtn').innerHTML.includes('M16 10l5-3'));
  await ap.mouse.click(at.x, at.y);
  assert.deepEqual([await ap.evaluate(() => recMode), await icon()], ['circle', true]);
  await ap.mouse.click(at.x, at.y);
  assert.deepEqual([await ap.evaluate(() => recMode), await icon()], ['voice', false]);

  // Hold, release: sent with its length and 40 bars.
  await press();
  await recording();
  assert.equal(await ap.evaluate(() => document.getElementById('recordingBar').classList.contains('show')), true);
  await ap.waitForTimeout(1200);
  await ap.mouse.up();
  await ap.waitForFunction(() => window.__calls.some((c) => c.cmd === 'send_voice'), null, { timeout: 20000 });
  const first = (await calls(alice, 'send_voice'))[0].args;
  assert.equal(first.receiverLogin, 'bob');
  assert.ok(first.durationMs >= 1200 && first.durationMs < 5000, String(first.durationMs));
  assert.ok(first.audioB64 > 100);
  assert.equal(JSON.parse(first.waveformJson).length, 40);
  assert.equal(await ap.evaluate(() => recState), 'idle');

  // Too short: recorded under 600 ms, dropped without a word.
  await press();
  await recording();
  // The clock is set and the release made in the page: a loaded machine could stretch a real
  // 150 ms hold past the minimum.
  await ap.evaluate(() => {
    recStartTs = Date.now() - 150;
    window.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
  });
  await ap.mouse.up();
  await ap.waitForFunction(() => recState === 'idle' && !document.getElementById('recordingBar').classList.contains('show'));
  await ap.waitForTimeout(500);
  assert.equal(await sends(), 1);

  // Sliding up: past 35 px the lock lights, past 70 px the recording goes on after release.
  await press();
  await recording();
  await ap.mouse.move(at.x, at.y - 50, { steps: 5 });
  assert.equal(await ap.evaluate(() => document.getElementById('recLock').classList.contains('near')), true);
  await ap.mouse.move(at.x, at.y - 80, { steps: 3 });
  await ap.mouse.up();
  assert.deepEqual(await ap.evaluate(() => [recState, document.getElementById('recordingBar').classList.contains('locked'),
    document.getElementById('recHint').textContent, mediaRecorder.state]),
  ['locked', true, 'Запись заблокирована', 'recording']);
  // Cancelled: nothing goes out.
  await ap.evaluate(() => cancelRecording());
  await ap.waitForTimeout(500);
  assert.deepEqual([await sends(), await ap.evaluate(() => recState)], [1, 'idle']);

  // Locked again and sent with the bar's button.
  await press();
  await recording();
  await ap.mouse.move(at.x, at.y - 90, { steps: 4 });
  await ap.mouse.up();
  await ap.waitForTimeout(900);
  await ap.click('#recordingBar .rec-send');
  await ap.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'send_voice').length === 2, null, { timeout: 20000 });

  // Text in the composer swaps the microphone for the send button.
  await ap.fill('#messageInput', 'x');
  assert.deepEqual(await ap.evaluate(() => [micBtn.style.display, sendBtn.style.display]), ['none', '']);
  await ap.fill('#messageInput', '');
  assert.deepEqual(await ap.evaluate(() => [micBtn.style.display, sendBtn.style.display]), ['flex', 'none']);

  // Bob, with a stored speed of 32, plays the first recording; the second follows by itself.
  const bp = bob.page;
  await bp.evaluate(() => localStorage.setItem('voiceSpeed', '32'));
  await bp.reload();
  await bp.waitForFunction(() => currentUser === 'bob', null, { timeout: 20000 });
  await openChat(bob, 'alice');
  await bp.waitForFunction(() => document.querySelectorAll('#messageContainer .voice-msg').length === 2, null, { timeout: 20000 });
  await bp.evaluate(() => {
    window.__played = [];
    const real = window.__voiceStart;
    window.__voiceStart = (id, el) => { window.__played.push(String(id)); return real(id, el); };
  });
  await bp.click('#messageContainer .voice-msg .voice-play');
  await bp.waitForFunction(() => voicePlayer.audio && !voicePlayer.audio.paused && voicePlayer.audio.currentTime > 0.2,
                           null, { timeout: 20000 });
  assert.equal(await bp.evaluate(() => voicePlayer.audio.playbackRate), 1);
  assert.equal(await bp.textContent('#vtSpeed'), '1x');
  await bp.waitForFunction(() => window.__played.length === 2, null, { timeout: 30000 });
  const ids = await bp.evaluate(() => [...document.querySelectorAll('#messageContainer .voice-msg')].map((e) => e.dataset.fileId));
  assert.deepEqual(await bp.evaluate(() => window.__played), ids);
  // After the last one the bar goes away.
  await bp.waitForFunction(() => !document.getElementById('voiceTopbar').classList.contains('show') && !voicePlayer.audio,
                           null, { timeout: 30000 });
  // The speed button starts again at 1 from a value it does not know, then 1.5, and remembers it.
  await bp.evaluate(() => voiceCycleSpeed());
  await bp.evaluate(() => voiceCycleSpeed());
  assert.equal(await bp.evaluate(() => localStorage.getItem('voiceSpeed')), '1.5');

  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
}, { fakeMedia: true });
