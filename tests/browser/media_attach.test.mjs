// Attachments: which route each file takes (one base64 send or the chunked upload), the
// pieces and progress of a chunked upload, albums of ten, the retry of a failing send, and Bob
// receiving exactly the bytes Alice picked.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { openPair, calls } from './media_pair.mjs';

const MiB = 1024 * 1024;

await run('media attach', async (h) => {
  const [alice, bob] = await openPair(h);
  const ap = alice.page;

  // The page's base64, with the browser's encoder and with the table older web views use,
  // agrees with Node's on every length of tail and on a piece-sized buffer.
  const lengths = [0, 1, 2, 3, 4, 5, 6, 4095, 4096, 4097, MiB + 2];
  const encoded = await ap.evaluate((ns) => {
    const out = [];
    const native = Object.getOwnPropertyDescriptor(Uint8Array.prototype, 'toBase64');
    for (const hide of [false, true]) {
      if (hide) delete Uint8Array.prototype.toBase64;
      for (const n of ns) {
        const bytes = new Uint8Array(n + 3);
        for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 167 + (i >> 8)) & 255;
        // A view that starts and ends inside its buffer, as well as a whole ArrayBuffer.
        out.push([arrayBufToB64(bytes.subarray(1, n + 1)), arrayBufToB64(bytes.slice(1, n + 1).buffer)]);
      }
    }
    if (native) Object.defineProperty(Uint8Array.prototype, 'toBase64', native);
    return out;
  }, lengths);
  lengths.concat(lengths).forEach((n, k) => {
    const bytes = Buffer.alloc(n + 3);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 167 + (i >> 8)) & 255;
    const want = bytes.subarray(1, n + 1).toString('base64');
    assert.deepEqual(encoded[k].map((e) => e === want), [true, true], `length ${n}, ${k < lengths.length ? 'native' : 'table'}`);
  });

  // One file at a time, each sent before the next is staged.
  const send = async (mode, wanted) => {
    await ap.evaluate(() => { window.__calls = []; });
    await ap.evaluate(([m, s]) => window.__stage(m, [s]), [mode, wanted]);
    await ap.evaluate(() => sendPending(''));
    return calls(alice);
  };
  const routes = [
    ['file', { name: 'seven.pdf', type: 'application/pdf', size: 7 * MiB, seed: 1 }, 'single'],
    ['file', { name: 'eight.pdf', type: 'application/pdf', size: 8 * MiB, seed: 2 }, 'single'],
    ['file', { name: 'eight1.pdf', type: 'application/pdf', size: 8 * MiB + 1, seed: 3 }, 'chunked'],
    ['photo', { name: 'clip.mp4', type: 'video/mp4', size: 7 * MiB, seed: 4 }, 'chunked'],
  ];
  for (const [mode, wanted, want] of routes) {
    const seen = await send(mode, wanted);
    const cmds = seen.map((c) => c.cmd).filter((c) => c.startsWith('send_') || c.startsWith('file_upload'));
    if (want === 'single') assert.deepEqual(cmds, ['send_file_bytes'], wanted.name);
    else assert.equal(cmds[cmds.length - 1], 'send_uploaded_file', wanted.name);
  }

  // A 9 MiB file: pieces of 4, 4 and 1 MiB, only the last marked last; the bar reads 44, 89, 99.
  await ap.evaluate(() => {
    window.__progress = [];
    const real = window.updateProgress;
    window.updateProgress = (p) => { window.__progress.push(p); real(p); };
  });
  const nine = await send('file', { name: 'nine.pdf', type: 'application/pdf', size: 9 * MiB, seed: 5 });
  const pieces = nine.filter((c) => c.cmd === 'file_upload_chunk');
  assert.deepEqual(pieces.map((c) => [c.args.dataB64, c.args.isLast]),
                   [[Math.ceil(4 * MiB / 3) * 4, false], [Math.ceil(4 * MiB / 3) * 4, false], [Math.ceil(MiB / 3) * 4, true]]);
  assert.deepEqual(await ap.evaluate(() => window.__progress), [44, 89, 99, 100]);
  assert.equal(await ap.evaluate(() => document.getElementById('progressBar').classList.contains('active')), false);

  // Twelve photos: albums of 10 and 2 with ids of their own; the caption rides on the first only.
  await ap.evaluate(() => { window.__calls = []; });
  await ap.evaluate(() => window.__stage('photo', Array.from({ length: 12 }, (_, i) => ({ name: `p${i}.jpg`, jpeg: true }))));
  await ap.evaluate(() => sendPending('отпуск'));
  const photos = (await calls(alice, 'send_file_bytes')).map((c) => c.args);
  assert.equal(photos.length, 12);
  const [first, second] = [photos[0].albumId, photos[10].albumId];
  assert.ok(first && second && first !== second);
  assert.deepEqual(photos.map((p) => [p.albumId, p.albumTotal, p.isImageOnly]),
                   photos.map((_, i) => [i < 10 ? first : second, i < 10 ? 10 : 2, true]));
  assert.deepEqual(photos.map((p) => p.text), ['отпуск', ...Array(11).fill('')]);
  assert.ok(photos.every((p) => p.thumbB64 > 0 && /^cm_\d+_[0-9a-z]{8}$/.test(p.mgid)));
  assert.equal(new Set(photos.map((p) => p.mgid)).size, 12);
  await ap.waitForFunction(() => document.querySelectorAll('#messageContainer .album-msg').length === 2);

  // An empty file fails on the back end, is tried once more 1.2 s later, then reported.
  await ap.evaluate(() => { window.__toasts = []; });
  const t0 = Date.now();
  const empty = await send('file', { name: 'empty.txt', type: 'text/plain', size: 0 });
  assert.ok(Date.now() - t0 >= 1200);
  assert.equal(empty.filter((c) => c.cmd === 'send_file_bytes').length, 2);
  assert.deepEqual(await ap.evaluate(() => window.__toasts.filter((t) => t.startsWith('Не отправилось'))),
                   ['Не отправилось: empty.txt']);
  const mark = await ap.evaluate(() => {
    const local = messages.find((m) => m.file_info && m.file_info.name === 'empty.txt');
    const el = document.querySelector(`.message[data-mgid="${local.message_group_id}"]`);
    return { err: el.classList.contains('is-err'), bang: el.querySelector('.up-err')?.textContent, clock: local.__local };
  });
  assert.deepEqual(mark, { err: true, bang: '!', clock: true });

  // Bob fetches what Alice sent: whole files through the file data, pieces through the prepared copy.
  await bob.page.evaluate(() => qt.loadMessages('alice'));
  await bob.page.waitForFunction(() => !window.__loadInFlight && messages.filter((m) => m.has_file).length >= 17,
                                 null, { timeout: 30000 });
  for (const [name, size, seed, whole] of [['seven.pdf', 7 * MiB, 1, true], ['nine.pdf', 9 * MiB, 5, false]]) {
    const want = await ap.evaluate(async ([n, s, d]) => window.__sha(await (await window.__makeFile({ name: n, size: s, seed: d })).arrayBuffer()),
                                   [name, size, seed]);
    const got = await bob.page.evaluate(async ([n, w]) => {
      const m = messages.find((x) => x.file_info && x.file_info.name === n);
      if (w) return window.__sha(await b64ToBlob((await __realInvoke('get_file_data', { fileId: m.file_info.id })).data).arrayBuffer());
      return window.__sha(await (await fetch(await prepareVideo(m.file_info.id))).arrayBuffer());
    }, [name, whole]);
    assert.equal(got, want, name);
  }

  // The video in Bob's list and the viewer opened on it share one preparation.
  await bob.page.bringToFront();
  await bob.page.evaluate(() => openFullscreen(document.querySelector('#messageContainer .message-video')));
  await bob.page.waitForFunction(() => fsMediaFileId !== null && !!videoUrls[String(fsMediaFileId)] &&
                                 !!document.getElementById('fullscreenVideo').getAttribute('src'), null, { timeout: 30000 });
  const clip = await bob.page.evaluate(() => Number(fsMediaFileId));
  assert.equal((await calls(bob, 'file_media_prepare')).filter((c) => c.args.fileId === clip).length, 1);

  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
