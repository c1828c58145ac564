// Round videos with chromium's fake camera and microphone: the recorder's one-second minimum,
// a pause that does not count, the send at 60 s, a peer who refuses circles; then Bob's page
// prepares each file once however many want it, plays it through the asset URL in byte
// ranges, and the player runs on from one circle to the next.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { openPair, openChat, calls } from './media_pair.mjs';

await run('media circles', async (h) => {
  const [alice, bob] = await openPair(h);
  const ap = alice.page;
  // Bob's open chat may load the circles as they arrive, long before his player starts: his
  // requests for them are counted from the start.
  const ranges = [];
  bob.page.on('response', (r) => {
    if (r.url().includes('/__shell/asset')) ranges.push([r.request().headers().range || '', r.status()]);
  });
  // Frames and timers run at full speed only on the page in front.
  await ap.bringToFront();

  // Circle mode by a tap; a hold starts the recorder; sliding up locks it.
  const mic = await ap.locator('#micBtn').boundingBox();
  const at = { x: mic.x + mic.width / 2, y: mic.y + mic.height / 2 };
  await ap.mouse.click(at.x, at.y);
  assert.equal(await ap.evaluate(() => recMode), 'circle');
  await ap.mouse.move(at.x, at.y);
  await ap.mouse.down();
  await ap.waitForFunction(() => recState === 'holding' && crRecorder && crRecorder.state === 'recording', null, { timeout: 20000 });
  assert.equal(await ap.evaluate(() => document.getElementById('circleRec').classList.contains('show')), true);
  await ap.mouse.move(at.x, at.y - 90, { steps: 4 });
  await ap.mouse.up();
  assert.deepEqual(await ap.evaluate(() => [recState, document.getElementById('circleRec').classList.contains('locked')]),
                   ['locked', true]);

  // Cancelled: the overlay closes and nothing is sent.
  await ap.evaluate(() => crCancel());
  assert.deepEqual(await ap.evaluate(() => [recState, document.getElementById('circleRec').classList.contains('show')]),
                   ['idle', false]);

  const record = () => ap.evaluate(async () => {
    recState = 'holding';
    if (!(await startCircleRecording())) throw new Error('no recorder');
    recState = 'locked';
    crLockUI();
  });
  const until = (ms) => ap.evaluate((n) => new Promise((r) => {
    const t = setInterval(() => { if (__crElapsed() >= n) { clearInterval(t); r(); } }, 5);
  }), ms);

  // Stopped at 0.8 s: too short.
  const short = await ap.evaluate(async () => {
    recState = 'holding';
    await startCircleRecording();
    // The clock is set, not waited for: a loaded machine cannot stretch 0.8 s into a second.
    crStartTs = Date.now() - 800;
    const e = __crElapsed();
    crStopSend();
    return e;
  });
  assert.ok(short < 1000, String(short));
  await ap.waitForFunction(() => window.__toasts.includes('Минимум 1 секунда'));
  assert.deepEqual(await ap.evaluate(() => [recState, document.getElementById('circleRec').classList.contains('show')]),
                   ['idle', false]);

  // A contact who refuses circles gets none, and nothing is uploaded.
  await ap.evaluate(() => { window.__realRestrict = peerRestrict; window.peerRestrict = (l, k) => k === 'c'; });
  await record();
  await until(1200);
  // A loaded machine may not have handed over the first piece of the recording yet.
  await ap.waitForFunction(() => crChunks.length > 0, null, { timeout: 20000 });
  await ap.evaluate(() => crStopSend());
  await ap.waitForFunction(() => window.__toasts.includes('Пользователь запретил кружки'))
    .catch(async (e) => { throw new Error(`${e.message}; toasts: ${await ap.evaluate(() => window.__toasts.join(' | '))}`); });
  assert.equal((await calls(alice, 'file_upload_begin')).length, 0);
  await ap.evaluate(() => { window.peerRestrict = window.__realRestrict; });

  // Ten seconds of pause do not count in the length.
  await record();
  await until(500);
  await ap.click('#crrPause');
  await ap.waitForTimeout(10000);
  await ap.click('#crrPause');
  await until(1500);
  await ap.waitForFunction(() => crChunks.length > 0, null, { timeout: 20000 });
  await ap.click('#crrSend');
  await ap.waitForFunction(() => window.__calls.some((c) => c.cmd === 'send_uploaded_file'), null, { timeout: 60000 });
  const paused = (await calls(alice, 'file_upload_finish'))[0].args;
  // Counted, the pause alone would make it 11.5 s; the rest is how slow the machine is.
  assert.ok(paused.durationMs >= 1500 && paused.durationMs < 10000, String(paused.durationMs));
  assert.deepEqual([paused.isCircle, paused.name], [true, 'circle.webm']);

  // At 60 s the recording goes by itself.
  await record();
  await until(700);
  await ap.waitForFunction(() => crChunks.length > 0, null, { timeout: 20000 });
  // Set, not waited for: the clock stands 100 ms short of the limit however long the wait was.
  await ap.evaluate(() => { crStartTs = Date.now() - crPausedTotal - 59900; });
  await ap.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'send_uploaded_file').length === 2, null, { timeout: 60000 })
    .catch(async (e) => { throw new Error(`${e.message}; toasts: ${await ap.evaluate(() => window.__toasts.join(' | '))}`); });
  const full = (await calls(alice, 'file_upload_finish'))[1].args;
  assert.ok(full.durationMs >= 60000 && full.durationMs < 63000, String(full.durationMs));
  assert.equal(await ap.evaluate(() => recState), 'idle');

  // Bob: both circles drawn (his chat with Alice was open all along); the circle on screen and
  // the player want the same files, and each is prepared once.
  const bp = bob.page;
  await bp.bringToFront();
  await openChat(bob, 'alice');
  await bp.waitForFunction(() => document.querySelectorAll('#messageContainer .circle-wrap').length === 2, null, { timeout: 20000 });
  await bp.evaluate(() => {
    window.__enlarged = [];
    const real = window.cpEnlarge;
    window.cpEnlarge = (i, mini) => { window.__enlarged.push(i); return real(i, mini); };
  });
  await bp.evaluate(() => cpOpen(document.querySelector('#messageContainer .circle-wrap')));
  await bp.waitForFunction(() => window.__enlarged.includes(1), null, { timeout: 30000 });
  await bp.waitForFunction(() => cpState === null, null, { timeout: 30000 });
  const prepared = (await calls(bob, 'file_media_prepare')).map((c) => c.args.fileId);
  const ids = await bp.evaluate(() => [...document.querySelectorAll('#messageContainer .circle-wrap')].map((w) => Number(w.dataset.fileId)));
  assert.deepEqual([...prepared].sort(), [...ids].sort());
  assert.ok(ranges.some(([range, status]) => /^bytes=\d+-/.test(range) && status === 206), JSON.stringify(ranges));

  // A played circle went back to its muted loop in the list.
  assert.deepEqual(await bp.evaluate(() => [...document.querySelectorAll('#messageContainer .circle-video')]
    .map((v) => [v.muted, v.loop, v.dataset.enlarged === undefined])), [[true, true, true], [true, true, true]]);

  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
}, { fakeMedia: true });
