// The fullscreen viewer over a drawn chat of photos and a video: arrows at the ends, the flick
// and tap rules, a slow video preparation that must not replace a newer item, and what saving
// does for a photo sent in pieces and for a photo still on its way.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { openPair } from './media_pair.mjs';

await run('media viewer', async (h) => {
  const [alice] = await openPair(h);
  const ap = alice.page;
  await ap.setViewportSize({ width: 1000, height: 700 });

  // Five received media: photos 101..103 (102 uploaded in pieces), video 104, photo "local_9".
  await ap.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 40; c.height = 30;
    c.getContext('2d').fillRect(0, 0, 40, 30);
    const thumb = c.toDataURL('image/jpeg').split(',')[1];
    window.__thumb = thumb;
    const rec = (i, f, own) => ({
      id: i, message_group_id: 'g' + i, sender_login: own ? currentUser : 'bob', message_text: '', has_file: true,
      is_image_only: !f.is_video, display_time: '01.02 10:0' + (i % 10), client_timestamp: '2026-01-0' + (i % 9 + 1),
      file_info: Object.assign({ thumbnail: thumb, size: 1000 }, f),
    });
    window.__fileData = {};
    window.__fake.get_file_data = (a) => (window.__fileData[a.fileId]
      ? Promise.resolve({ data: window.__fileData[a.fileId] }) : Promise.reject('не удалось получить файл'));
    window.__fake.save_media_file = () => Promise.reject('__cancelled__');
    window.__fake.save_fullscreen_image = () => Promise.resolve({ message: 'Изображение сохранено' });
    displayMessages([
      rec(1, { id: 101, name: 'a.jpg', type: 'image/jpeg' }),
      rec(2, { id: 102, name: 'big.jpg', type: 'image/jpeg', file_meta: { chunked: true, base_nonce: 'AAAA' } }),
      rec(3, { id: 103, name: 'c.jpg', type: 'image/jpeg' }),
      rec(4, { id: 104, name: 'v.webm', type: 'video/webm', is_video: true, duration_ms: 3000 }),
      rec(5, { id: 'local_9', name: 'new.jpg', type: 'image/jpeg' }, true),
    ]);
  });
  const items = '#messageContainer .message-image, #messageContainer .message-video';
  assert.equal(await ap.locator(items).count(), 5);
  const state = () => ap.evaluate(() => ({
    i: fsIndex, id: String(fsMediaFileId), prev: fsPrev && document.getElementById('fsPrev').style.display !== 'none',
    next: document.getElementById('fsNext').style.display !== 'none',
    video: document.getElementById('fullscreenViewer').classList.contains('video-mode'),
  }));
  const open = (i) => ap.evaluate((k) => openFullscreen(document.querySelectorAll('#messageContainer .message-image, #messageContainer .message-video')[k]), i);

  // Arrows: both in the middle, only the next one first, only the previous one last.
  await open(2);
  assert.deepEqual(await state(), { i: 2, id: '103', prev: true, next: true, video: false });
  await ap.keyboard.press('ArrowLeft');
  await ap.keyboard.press('ArrowLeft');
  assert.deepEqual(await state(), { i: 0, id: '101', prev: false, next: true, video: false });
  await ap.evaluate(() => fsPrev());
  assert.equal((await state()).i, 0);

  // Gestures on the stage: a quick 20 px flick steps, a slow 20 px drag does not. The pointer
  // events are made in the page, so that a busy machine cannot stretch a quick one.
  const swipe = (from, to, pauseMs) => ap.evaluate(async ([[x0, y0], [x1, y1], pause]) => {
    const fire = (type, x, y) => document.elementFromPoint(x, y).dispatchEvent(new PointerEvent(type, {
      bubbles: true, cancelable: true, clientX: x, clientY: y, pointerId: 1, isPrimary: true, button: 0,
    }));
    fire('pointerdown', x0, y0);
    fire('pointermove', (x0 + x1) / 2, (y0 + y1) / 2);
    if (pause) await new Promise((r) => setTimeout(r, pause));
    fire('pointermove', x1, y1);
    fire('pointerup', x1, y1);
  }, [from, to, pauseMs]);
  const drag = (dx, ms) => swipe([500, 350], [500 + dx, 350], ms);
  await drag(-20, 0);
  assert.equal((await state()).i, 1);
  await drag(-20, 450);
  assert.equal((await state()).i, 1);
  await drag(20, 0);
  assert.equal((await state()).i, 0);
  // A tap near the right edge steps forward, one in the middle does nothing to a photo.
  await ap.mouse.click(970, 350);
  assert.equal((await state()).i, 1);
  await ap.mouse.click(500, 350);
  assert.equal((await state()).i, 1);

  // The photo sent in pieces is saved whole by the back end.
  await ap.evaluate(() => { window.__calls = []; window.__toasts = []; });
  await ap.evaluate(() => downloadFullscreenImage());
  assert.deepEqual(await ap.evaluate(() => window.__calls.filter((c) => c.cmd.startsWith('save')).map((c) => [c.cmd, c.args])),
                   [['save_media_file', { fileId: 102, sender: 'bob' }]]);
  assert.deepEqual(await ap.evaluate(() => window.__toasts), ['Сохраняю…']);

  // A slow preparation of the video does not replace the photo stepped to meanwhile.
  await ap.evaluate(() => {
    window.__fake.file_media_prepare = () => new Promise((r) => setTimeout(() => r({ path: '/nowhere/v.webm' }), 700));
  });
  await ap.evaluate(() => { fsNext(); fsNext(); });
  assert.equal((await state()).video, true);
  await ap.evaluate(() => fsNext());
  await ap.waitForTimeout(1000);
  assert.deepEqual(await state(), { i: 4, id: 'local_9', prev: true, next: false, video: false });
  assert.equal(await ap.evaluate(() => document.getElementById('fullscreenVideo').getAttribute('src')), null);
  // A tap at 5 % of the width steps back even on a video.
  await ap.mouse.click(50, 350);
  assert.equal((await state()).i, 3);
  await ap.keyboard.press('ArrowRight');

  // The photo still on its way: no full picture to fetch, its thumbnail is what is saved.
  await ap.evaluate(() => { window.__calls = []; });
  await ap.evaluate(() => downloadFullscreenImage());
  const saved = await ap.evaluate(() => window.__calls.filter((c) => c.cmd.startsWith('save') || c.cmd === 'get_file_data'));
  assert.deepEqual(saved.map((c) => c.cmd), ['save_fullscreen_image']);
  assert.equal(saved[0].args.fileName, 'new.jpg');
  assert.equal(saved[0].args.imageData, await ap.evaluate(() => window.__thumb));

  // A photo whose full picture arrives: shown and saved instead of the thumbnail.
  await ap.evaluate(() => { window.__fileData[101] = 'QUJD'; window.__calls = []; });
  await ap.evaluate(() => { fsPrev(); fsPrev(); fsPrev(); fsPrev(); });
  await ap.waitForFunction(() => document.getElementById('fullscreenImage').src === 'data:image/jpeg;base64,QUJD');
  await ap.evaluate(() => downloadFullscreenImage());
  assert.equal(await ap.evaluate(() => window.__calls.find((c) => c.cmd === 'save_fullscreen_image').args.imageData), 'QUJD');

  // A quick swipe down closes it.
  await swipe([500, 300], [500, 340], 0);
  assert.equal(await ap.evaluate(() => document.getElementById('fullscreenViewer').classList.contains('active')), false);
  assert.equal(await ap.evaluate(() => document.body.classList.contains('no-zoom')), false);

  // The made-up video path is outside the media folder: the host refuses it, nothing else fails.
  assert.deepEqual(alice.problems.filter((p) => !p.includes('status of 403')), []);
});
