// Calls between two chat pages: fake camera and microphone, the signals through the real back
// ends and the devserver, the media over loopback. Chromium keeps loopback out of peer
// connections unless told otherwise, and only inside a network namespace of its own is that
// harmless, so the test starts itself again in one (loopback only).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

if (!process.env.ORVANTA_IN_NETNS) {
  const flags = process.getuid && process.getuid() === 0 ? ['-n'] : ['-rn'];
  const r = spawnSync('unshare', [...flags, 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
                                  process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
    env: {
      ...process.env, ORVANTA_IN_NETNS: '1',
      ORVANTA_CHROMIUM_ARGS: '--use-fake-ui-for-media-stream --use-fake-device-for-media-stream ' +
                             '--allow-loopback-in-peer-connection --autoplay-policy=no-user-gesture-required',
    },
  });
  if (r.error) console.error('FAIL calls: no network namespace:', r.error.message);
  process.exit(r.status === null ? 1 : r.status);
}

const { run } = await import('./harness.mjs');
const { chatPage } = await import('./chat_page.mjs');

// prepare records the page's toasts, camera streams and peer connections.
async function prepare(p) {
  await p.page.evaluate(() => {
    window.__toasts = [];
    const el = document.getElementById('toast');
    new MutationObserver(() => window.__toasts.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
    // Every camera and microphone stream the page gets, to check that none outlives a call.
    window.__streams = [];
    const gum = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = (c) => gum(c).then((s) => { window.__streams.push(s); return s; });
    // Peer connections whose reported state a test may override, firing the change itself.
    const Real = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = class extends Real {
      constructor(cfg) { super(cfg); this.__fake = window.__pcStartState || null; window.__pcs.push(this); }
      get iceConnectionState() { return this.__fake || super.iceConnectionState; }
      get connectionState() {
        const map = { checking: 'connecting', completed: 'connected' };
        return this.__fake ? (map[this.__fake] || this.__fake) : super.connectionState;
      }
      __force(state) { this.__fake = state; if (this.oniceconnectionstatechange) this.oniceconnectionstatechange(); }
    };
  });
}

const phase = (p) => p.page.evaluate(() => (call ? call.phase : null));
const liveCams = (p) => p.page.evaluate(() => window.__streams
  .flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').map((t) => t.kind));
const toasts = (p) => p.page.evaluate(() => window.__toasts.slice());

async function waitPhase(p, want, timeout = 60000) {
  await p.page.waitForFunction((w) => (call ? call.phase : null) === w, want, { timeout });
}

async function connect(alice, bob, mode) {
  await alice.page.click(mode === 'video' ? '#hdrCallVideo' : '#hdrCallAudio');
  await waitPhase(bob, 'incoming');
  await bob.page.click('#cbAccept');
  await waitPhase(alice, 'connected');
  await waitPhase(bob, 'connected');
}

await run('calls', async (h) => {
  const alice = await chatPage(h, 'alice');
  const bob = await chatPage(h, 'bob');
  for (const [me, other] of [[alice, 'bob'], [bob, 'alice']]) {
    await me.page.evaluate((l) => qt.addContact(l), other);
    await me.page.waitForSelector(`.contact-item[data-login="${other}"]`, { timeout: 20000 });
    await me.page.click(`.contact-item[data-login="${other}"]`);
    await prepare(me);
    await me.page.clock.install();
  }
  assert.equal(await alice.page.getAttribute('#hdrCallAudio', 'title'), 'Звонок');
  assert.equal(await alice.page.getAttribute('#hdrCallVideo', 'title'), 'Видеозвонок');
  // A desktop without touch points: no loudspeaker and no camera flip.
  assert.equal(await alice.page.evaluate(() => CALL_DESKTOP), true);

  // A video call reaches "connected" for real; the callee's preview makes way for the call's camera.
  await alice.page.click('#hdrCallVideo');
  assert.equal(await alice.page.textContent('#callStatus'), 'Видеовызов…');
  await waitPhase(bob, 'incoming');
  assert.equal(await bob.page.textContent('#callStatus'), 'Входящий видеозвонок');
  assert.equal(await bob.page.isVisible('#cbAccept'), true);
  await bob.page.waitForFunction(() => call && call.preview);
  assert.match(await alice.page.evaluate(() => call.id), /^cl_\d+_[0-9a-z]{6}$/);
  // Calling while a call runs.
  await alice.page.evaluate(() => startCall('bob', 'audio'));
  assert.ok((await toasts(alice)).includes('Уже идёт звонок'));
  await bob.page.click('#cbAccept');
  await waitPhase(alice, 'connected');
  await waitPhase(bob, 'connected');
  for (const p of [alice, bob]) {
    await p.page.waitForFunction(() => __pcs[__pcs.length - 1].connectionState === 'connected', null, { timeout: 20000 });
    await p.page.waitForFunction(() => call.remoteHasVideo && call.localHasVideo, null, { timeout: 60000 });
    assert.equal(await p.page.isVisible('#cbSpeaker'), false);
    assert.equal(await p.page.isVisible('#cbFlip'), false);
  }
  assert.equal(await bob.page.evaluate(() => call.preview), null);
  assert.deepEqual((await liveCams(bob)).sort(), ['audio', 'video']);
  // Muting disables the microphone track.
  await alice.page.click('#cbMic');
  assert.deepEqual(await alice.page.evaluate(() => call.local.getAudioTracks().map((t) => t.enabled)), [false]);
  // Signals of someone else change nothing, also with the current call's id.
  await bob.page.evaluate(() => window.__handleCallControl('carol', { kind: 'hangup', callId: call.id }));
  await bob.page.evaluate(() => window.__handleCallControl('bob', { kind: 'offer', callId: 'cl_1_aaaaaa', sdp: 'v=0' }));
  await bob.page.evaluate(() => window.__handleCallControl('alice', { kind: 'hangup', callId: 'cl_1_other' }));
  assert.equal(await phase(bob), 'connected');
  // The hang-up ends both sides; no camera or microphone keeps running.
  await alice.page.click('#cbHang');
  await waitPhase(bob, null);
  assert.equal(await phase(alice), null);
  assert.equal(await alice.page.isVisible('#callOverlay'), false);
  for (const p of [alice, bob]) assert.deepEqual(await liveCams(p), []);

  // Busy: Bob is ringing for someone else; Alice's offer is refused.
  await bob.page.evaluate(() => window.__handleCallControl('carol', { kind: 'offer', callId: 'cl_1_carol1', sdp: 'v=0' }));
  await alice.page.click('#hdrCallAudio');
  await alice.page.waitForFunction(() => call === null, null, { timeout: 20000 });
  assert.ok((await toasts(alice)).includes('Абонент занят'));
  assert.equal(await bob.page.evaluate(() => call.peer), 'carol');
  await bob.page.click('#cbDecline');
  assert.equal(await phase(bob), null);

  // Reject.
  await alice.page.click('#hdrCallAudio');
  await waitPhase(bob, 'incoming');
  await bob.page.click('#cbDecline');
  await alice.page.waitForFunction(() => call === null, null, { timeout: 20000 });
  assert.ok((await toasts(alice)).includes('Звонок отклонён'));

  // No answer in 30 s: the caller gives up and its hang-up stops the callee's ringing.
  await alice.page.click('#hdrCallAudio');
  await waitPhase(bob, 'incoming');
  await alice.page.clock.fastForward(30000);
  assert.equal(await phase(alice), null);
  assert.ok((await toasts(alice)).includes('Не удалось соединиться'));
  await waitPhase(bob, null);
  for (const p of [alice, bob]) assert.deepEqual(await liveCams(p), []);

  // The camera switched on in an audio call: renegotiated, announced, and off again.
  await connect(alice, bob, 'audio');
  assert.equal(await alice.page.isVisible('#cbVideo'), true);
  await alice.page.click('#cbVideo');
  await bob.page.waitForFunction(() => call.remoteHasVideo, null, { timeout: 20000 });
  await bob.page.waitForFunction(() => window.__toasts.includes('alice включил(а) видео — нажмите камеру, чтобы включить своё'),
                                 null, { timeout: 20000 });
  assert.ok((await toasts(alice)).includes('Видео включено'));
  assert.equal(await alice.page.evaluate(() => document.getElementById('cbVideo').classList.contains('on')), true);
  await alice.page.click('#cbVideo');
  assert.equal(await alice.page.evaluate(() => call.localHasVideo), false);
  assert.deepEqual(await liveCams(alice), ['audio']);
  await bob.page.waitForFunction(() => !call.remoteHasVideo, null, { timeout: 20000 });
  await alice.page.click('#cbHang');
  await waitPhase(bob, null);

  // The callee whose connection never comes up gives up after 30 s, and its hang-up ends the
  // caller's call.
  await bob.page.evaluate(() => { window.__pcStartState = 'checking'; });
  await alice.page.click('#hdrCallAudio');
  await waitPhase(bob, 'incoming');
  await bob.page.click('#cbAccept');
  await waitPhase(bob, 'connecting');
  await bob.page.clock.fastForward(30000);
  assert.equal(await phase(bob), null);
  assert.ok((await toasts(bob)).includes('Не удалось соединиться'));
  await waitPhase(alice, null);
  await bob.page.evaluate(() => { window.__pcStartState = null; });

  // The caller restarts ICE once per good connection; a second loss before one ends the call.
  await connect(alice, bob, 'audio');
  const force = (p, s) => p.page.evaluate((st) => __pcs[__pcs.length - 1].__force(st), s);
  await force(alice, 'failed');
  assert.equal(await alice.page.evaluate(() => [call.restarts, call.recovering].join()), '1,true');
  assert.ok((await toasts(alice)).includes('Восстановление соединения…'));
  await force(alice, 'failed');   // a restart is on its way: nothing more
  assert.equal(await alice.page.evaluate(() => call.restarts), 1);
  await force(alice, 'connected');
  assert.equal(await alice.page.evaluate(() => [call.restarts, call.recovering].join()), '0,false');
  await force(alice, 'disconnected');
  await alice.page.clock.fastForward(8000);
  assert.equal(await alice.page.evaluate(() => call.restarts), 1);
  await alice.page.clock.fastForward(10000);   // the restart did not bring it back
  assert.equal(await phase(alice), null);
  assert.ok((await toasts(alice)).includes('Соединение потеряно'));
  await bob.page.evaluate(() => endCall());

  // The callee waits 8 s and then 15 s, unless the connection comes back meanwhile.
  await connect(alice, bob, 'audio');
  await force(bob, 'disconnected');
  await bob.page.clock.fastForward(8000);
  await bob.page.clock.fastForward(10000);
  await force(bob, 'connected');
  await bob.page.clock.fastForward(10000);
  assert.equal(await phase(bob), 'connected');
  await force(bob, 'disconnected');
  await bob.page.clock.fastForward(8000);
  assert.equal(await phase(bob), 'connected');
  await bob.page.clock.fastForward(15000);
  assert.equal(await phase(bob), null);
  assert.ok((await toasts(bob)).includes('Соединение потеряно'));
  await alice.page.evaluate(() => endCall());
  for (const p of [alice, bob]) assert.deepEqual(await liveCams(p), []);

  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
