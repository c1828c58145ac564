// Sending a 64 MiB video from the chat page: `uploadChunked` slices the file into 4 MiB pieces,
// encodes each with `arrayBufToB64` and calls file_upload_begin / _chunk / _finish through the
// page host, against Node calling the same commands on the same host with the same base64
// pieces made beforehand. Prints
//   ratio page_chunked_upload_64m <page / node> goal 1.30
import { Harness } from '../../tests/browser/harness.mjs';
import { invokeOnHost } from '../../tests/browser/chat_page.mjs';

const SIZE = 64 * 1024 * 1024;
const PIECE = 4 * 1024 * 1024;
const ROUNDS = 5;

// The same bytes in the page and here.
function fill(bytes) {
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 12)) & 255;
  return bytes;
}

const h = await Harness.start();
try {
  const host = await h.host('bench');
  // The chat page without a session goes to the login page.
  await invokeOnHost(host, 'register', { login: 'bench', username: '', password: 'pw-bench-1' });
  await invokeOnHost(host, 'login', { login: 'bench', password: 'pw-bench-1' });
  const page = await h.open(host, 'messages.html');
  await page.waitForFunction(() => currentUser === 'bench', null, { timeout: 20000 });
  await page.evaluate(([size, src]) => {
    const f = new Function('return ' + src)();
    window.__video = new File([f(new Uint8Array(size))], 'clip.mp4', { type: 'video/mp4' });
  }, [SIZE, fill.toString()]);

  const bytes = fill(new Uint8Array(SIZE));
  const pieces = [];
  for (let off = 0; off < SIZE; off += PIECE) pieces.push(Buffer.from(bytes.subarray(off, off + PIECE)).toString('base64'));

  const runPage = () => page.evaluate(async () => {
    const t = performance.now();
    const fin = await uploadChunked({ file: window.__video, isImage: false, thumb: null, dur: 4000, w: 640, h: 360 }, null);
    if (!fin || !fin.file_id) throw new Error('no upload');
    return performance.now() - t;
  });
  const runNode = async () => {
    const t = performance.now();
    const begun = await invokeOnHost(host, 'file_upload_begin', { name: 'clip.mp4', ftype: 'video/mp4', isImageOnly: false, totalSize: SIZE });
    for (let i = 0; i < pieces.length; i++) {
      await invokeOnHost(host, 'file_upload_chunk', { fileId: begun.file_id, dataB64: pieces[i], isLast: i === pieces.length - 1 });
    }
    const fin = await invokeOnHost(host, 'file_upload_finish', {
      fileId: begun.file_id, name: 'clip.mp4', ftype: 'video/mp4', isImageOnly: false, thumbB64: null, albumId: null,
      albumTotal: null, durationMs: 4000, width: 640, height: 360, isCircle: false,
    });
    if (!fin || !fin.file_id) throw new Error('no upload');
    return performance.now() - t;
  };

  await runPage();
  await runNode();
  const pageT = [], nodeT = [];
  for (let i = 0; i < ROUNDS; i++) {
    pageT.push(await runPage());
    nodeT.push(await runNode());
  }
  const median = (a) => { const s = a.slice().sort((x, y) => x - y); return s[s.length >> 1]; };
  console.log(`page_chunked_upload_64m page ${median(pageT).toFixed(1)} ms node ${median(nodeT).toFixed(1)} ms (median of ${ROUNDS})`);
  console.log(`ratio page_chunked_upload_64m ${(median(pageT) / median(nodeT)).toFixed(2)} goal 1.30`);
} finally {
  await h.close();
}
