// The voice player with recordings from chromium's fake microphone: a recording's container does
// not know its length, yet the bar moves on the first play; one thing plays at a time however
// the loads of the recordings cross; closing the bar while a recording loads keeps it closed; a
// round video and a recording stop each other, a call stops both; the bar appearing keeps the
// list still.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { run } from './harness.mjs';
import { openPair, openChat } from './media_pair.mjs';

const artifacts = process.env.ORVANTA_ARTIFACTS || join(tmpdir(), 'orvanta-artifacts');
mkdirSync(artifacts, { recursive: true });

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

  // One sound at a time with a round video. The list gets 30 texts above the recordings and a
  // four-second circle between them (made as the recorder makes them), so that it scrolls.
  await bp.evaluate(async () => {
    delete window.__fake.get_voice_data;
    const c = document.createElement('canvas');
    c.width = 160;
    c.height = 160;
    const g = c.getContext('2d');
    const rec = new MediaRecorder(c.captureStream(25), { mimeType: 'video/webm' });
    const parts = [];
    rec.ondataavailable = (e) => parts.push(e.data);
    let n = 0;
    const timer = setInterval(() => { g.fillStyle = n++ % 2 ? '#c33' : '#888'; g.fillRect(0, 0, 160, 160); }, 40);
    rec.start();
    await new Promise((r) => setTimeout(r, 4000));
    await new Promise((r) => { rec.onstop = r; rec.stop(); });
    clearInterval(timer);
    const url = URL.createObjectURL(new Blob(parts, { type: 'video/webm' }));
    const texts = Array.from({ length: 30 }, (_, i) => ({
      id: 'f' + i, message_group_id: 'f' + i, sender_login: 'alice', message_text: '<p>текст ' + i + '</p>',
      display_time: '01.01 10:00', client_timestamp: new Date(Date.UTC(2026, 0, 1, 7, 0, i)).toISOString(),
    }));
    const circle = { id: 'c1', message_group_id: 'c1', sender_login: 'alice', has_file: true, message_text: '',
                     display_time: '01.01 10:01', client_timestamp: new Date(Date.UTC(2026, 0, 1, 7, 1)).toISOString(),
                     file_info: { id: 'c1', type: 'video/webm', is_video: true, is_circle: true, duration_ms: 4000, local_url: url } };
    const voices = messages.filter((m) => m.file_info && m.file_info.is_voice);
    window.__lastRenderSig = null;
    displayMessages(texts.concat([circle], voices));
    // What can be heard: playing recordings, and playing videos that are not muted.
    window.__audible = () => window.__playing().length +
      [...document.querySelectorAll('video')].filter((v) => !v.paused && !v.ended && !v.muted).length;
  });
  const circlePlays = () => bp.waitForFunction(() => cpState && __cpCurrentVideo() && !__cpCurrentVideo().paused &&
                                                     __cpCurrentVideo().currentTime > 0.1, null, { timeout: 20000 });
  const voicePlays = () => bp.waitForFunction(() => voicePlayer.audio && !voicePlayer.audio.paused &&
                                                    voicePlayer.audio.currentTime > 0.1, null, { timeout: 20000 });
  const heard = () => bp.evaluate(() => [window.__audible(), !!cpState, !!voicePlayer.audio]);

  // A recording started while the circle plays stops the circle, and the other way round.
  await bp.evaluate(() => cpOpen(document.querySelector('#messageContainer .circle-wrap')));
  await circlePlays();
  await one.click();
  await voicePlays();
  assert.deepEqual(await heard(), [1, false, true], 'a recording after a circle');
  await bp.evaluate(() => cpOpen(document.querySelector('#messageContainer .circle-wrap')));
  await circlePlays();
  assert.deepEqual(await heard(), [1, true, false], 'a circle after a recording');

  // A call ringing in stops the circle; a call started stops a recording.
  await bp.evaluate(() => window.__handleCallControl('alice', { kind: 'offer', callId: 'ring1', mode: 'audio', sdp: 'v=0' }));
  assert.deepEqual(await heard(), [0, false, false], 'a call rings');
  await bp.evaluate(() => declineCall());
  await one.click();
  await voicePlays();
  await bp.evaluate(() => startCall('alice', 'audio'));
  assert.deepEqual(await heard(), [0, false, false], 'a call starts');
  await bp.evaluate(() => hangupCall());

  // The bar appearing keeps the list still: the last recording, at the foot of the list, stays
  // where it was and in view.
  const place = () => bp.evaluate(() => {
    const box = document.getElementById('messageContainer').getBoundingClientRect();
    const all = document.querySelectorAll('#messageContainer .voice-msg');
    const r = all[all.length - 1].closest('.message').getBoundingClientRect();
    return { top: Math.round(r.top), inView: r.top >= box.top && r.bottom <= box.bottom };
  });
  await bp.evaluate(() => {
    const box = document.getElementById('messageContainer');
    box.style.scrollBehavior = 'auto';
    box.scrollTop = box.scrollHeight;
  });
  const before = await place();
  assert.equal(before.inView, true);
  await bp.evaluate(() => document.querySelectorAll('#messageContainer .voice-msg .voice-play')[1].click());
  await voicePlays();
  assert.equal(await bp.evaluate(() => document.getElementById('voiceTopbar').classList.contains('show')), true);
  for (const theme of ['light', 'dark']) {
    await bp.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await bp.screenshot({ path: join(artifacts, `voice-bar-${theme}.png`) });
  }
  await bp.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  assert.deepEqual(await place(), before);
  await bp.evaluate(() => voiceStop());

  assert.deepEqual(bob.problems, []);
}, { fakeMedia: true });
