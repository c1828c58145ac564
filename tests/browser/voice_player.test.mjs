// The voice player with recordings from chromium's fake microphone: a recording's container does
// not know its length, yet the bar moves on the first play; one thing plays at a time however
// the loads of the recordings cross; closing the bar while a recording loads keeps it closed.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { openPair, openChat } from './media_pair.mjs';

await run('voice player', async (h) => {
  const [alice, bob] = await openPair(h);
  // Two voice messages of about 2.5 s, recorded as the page records them (WebM without a length).
  await alice.page.evaluate(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const rec = new MediaRecorder(stream, { mimeType: 'audio/webm;codecs=opus' });
    const parts = [];
    rec.ondataavailable = (e) => parts.push(e.data);
    const started = Date.now();
    rec.start(250);
    await new Promise((r) => setTimeout(r, 2500));
    await new Promise((r) => { rec.onstop = r; rec.stop(); });
    stream.getTracks().forEach((t) => t.stop());
    const b64 = arrayBufToB64(await new Blob(parts, { type: 'audio/webm' }).arrayBuffer());
    for (let i = 0; i < 2; i++) await qt.sendVoice('bob', b64, Date.now() - started, []);
  });
  const bp = bob.page;
  await bp.bringToFront();
  await openChat(bob, 'alice');
  await bp.waitForFunction(() => document.querySelectorAll('#messageContainer .voice-msg').length === 2, null, { timeout: 20000 });

  // Every Audio the page makes is kept, to see which of them play.
  await bp.evaluate(() => {
    window.__audios = [];
    const Real = window.Audio;
    window.Audio = function (src) { const a = new Real(src); window.__audios.push(a); return a; };
    window.__playing = () => window.__audios.filter((a) => !a.paused && !a.ended);
  });

  // First play: the engine does not know the length, and still the bar and the bars move. This
  // chromium reads the length of a small recording from the whole file; the app's engine
  // reports Infinity until the end, as every audio element does here now.
  await bp.evaluate(() => Object.defineProperty(HTMLAudioElement.prototype, 'duration',
                                                { get() { return Infinity; }, configurable: true }));
  await bp.click('#messageContainer .voice-msg .voice-play');
  // Taken in one go while the first recording plays.
  const first = await (await bp.waitForFunction(() => {
    const a = voicePlayer.audio;
    if (!a || !(a.currentTime > 0.3)) return null;
    return {
      known: isFinite(a.duration),
      fill: parseFloat(document.getElementById('vtFill').style.width) || 0,
      played: document.querySelectorAll('#messageContainer .voice-msg .wbar.played').length,
    };
  }, null, { timeout: 20000 })).jsonValue();
  assert.equal(first.known, false);
  assert.ok(first.fill > 0 && first.fill < 100, `fill ${first.fill}`);
  assert.ok(first.played > 0, 'some bars show as played');
  await bp.evaluate(() => { voiceStop(); delete HTMLAudioElement.prototype.duration; });

  // The loads of the recordings are held until the test lets them go.
  await bp.evaluate(() => {
    window.__held = [];
    window.__answered = 0;
    window.__fake.get_voice_data = (args, real) => new Promise((resolve, reject) => {
      window.__held.push(() => real('get_voice_data', args).then(
        (v) => { window.__answered++; resolve(v); }, (e) => { window.__answered++; reject(e); }));
    });
    window.__release = () => window.__held.splice(0).forEach((go) => go());
  });
  const one = bp.locator('#messageContainer .voice-msg .voice-play').nth(0);
  const two = bp.locator('#messageContainer .voice-msg .voice-play').nth(1);

  // Two clicks while the first loads, then a click on the second: only the last one plays.
  await one.click();
  await one.click();
  await two.click();
  await bp.waitForFunction(() => window.__held.length === 3);
  await bp.evaluate(() => window.__release());
  await bp.waitForFunction(() => voicePlayer.audio && !voicePlayer.audio.paused && voicePlayer.audio.currentTime > 0.1,
                           null, { timeout: 20000 });
  const secondId = await bp.evaluate(() => document.querySelectorAll('#messageContainer .voice-msg')[1].dataset.fileId);
  assert.deepEqual(await bp.evaluate(() => [window.__playing().length, window.__playing()[0] === voicePlayer.audio,
                                            String(voicePlayer.fileId)]), [1, true, secondId]);

  // A click on the first, then the bar closed before its recording has come: it stays closed.
  await one.click();
  await bp.waitForFunction(() => window.__held.length === 1);
  await bp.evaluate(() => voiceStop());
  await bp.evaluate(() => window.__release());
  await bp.waitForFunction(() => window.__answered === 4, null, { timeout: 20000 });
  // The player has taken the answer by the next task; nothing may play.
  await bp.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await bp.evaluate(() => [window.__playing().length, !!voicePlayer.audio,
    document.getElementById('voiceTopbar').classList.contains('show')]), [0, false, false]);

  assert.deepEqual(bob.problems, []);
}, { fakeMedia: true });
