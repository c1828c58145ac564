// A round video keeps its first seconds: with chromium's fake camera, a recording whose clock
// shows N seconds makes a file that plays N seconds (within 0.3 s), also when the camera gives
// its first picture late or the page is too busy to hear at once that the recorder started. The
// length is measured against the recording's own clock, not the wall: a loaded machine may
// stretch the wait, not the recording.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { openPair } from './media_pair.mjs';

await run('circle length', async (h) => {
  const [alice] = await openPair(h);
  const ap = alice.page;
  await ap.bringToFront();

  const record = (ms, lateMs, busyMs) => ap.evaluate(async ([n, late, busy]) => {
    // The file and the length that would be sent; nothing is uploaded.
    const sent = new Promise((resolve) => { window.sendCircle = (blob, len) => resolve({ blob, len }); });
    const realCam = window.getCamVideo;
    if (late) {
      // A camera that opens at once but shows its first picture `late` ms later.
      window.getCamVideo = async (facing) => {
        const cam = await realCam(facing);
        const v = document.createElement('video');
        v.muted = true;
        v.srcObject = cam;
        await v.play();
        const c = document.createElement('canvas');
        c.width = 320;
        c.height = 240;
        const g = c.getContext('2d');
        const opened = Date.now();
        const paint = () => {
          if (Date.now() - opened > late) g.drawImage(v, 0, 0, 320, 240);
          if (cam.getVideoTracks()[0].readyState === 'live') requestAnimationFrame(paint);
        };
        requestAnimationFrame(paint);
        const out = c.captureStream(30);
        const track = out.getVideoTracks()[0];
        const stop = track.stop.bind(track);
        track.stop = () => { stop(); cam.getTracks().forEach((t) => t.stop()); };
        return out;
      };
    }
    recState = 'holding';
    const ok = await startCircleRecording();
    // A page held busy right after the start hears of it only afterwards.
    for (const until = performance.now() + busy; performance.now() < until;);
    window.getCamVideo = realCam;
    if (!ok) throw new Error('no recorder');
    recState = 'locked';
    crLockUI();
    await new Promise((r) => { const t = setInterval(() => { if (__crElapsed() >= n) { clearInterval(t); r(); } }, 5); });
    crStopSend();
    const { blob, len } = await sent;
    const v = document.createElement('video');
    v.muted = true;
    v.src = URL.createObjectURL(blob);
    await new Promise((r, j) => { v.onloadedmetadata = r; v.onerror = () => j(new Error('the file does not play')); });
    // A recorder's file names no length: seeking past its end finds it.
    if (!Number.isFinite(v.duration)) {
      const found = new Promise((r) => { v.ondurationchange = () => { if (Number.isFinite(v.duration)) r(); }; });
      v.currentTime = 1e9;
      await found;
    }
    return { len, plays: Math.round(v.duration * 1000) };
  }, [ms, lateMs, busyMs]);

  for (const [ms, late, busy] of [[3000, 0, 0], [3500, 1500, 0], [6000, 0, 0], [3000, 0, 800]]) {
    const got = await record(ms, late, busy);
    assert.ok(got.len >= ms, JSON.stringify(got));
    assert.ok(Math.abs(got.plays - got.len) <= 300, `${ms} ms, camera late by ${late} ms, page busy for ${busy} ms: ${JSON.stringify(got)}`);
  }
  assert.deepEqual(alice.problems, []);
}, { fakeMedia: true });
