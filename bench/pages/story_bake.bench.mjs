// Baking a story photo: bakeStoryItem on a 4000 x 3000 JPEG with a text and a brush stroke
// (decoded, drawn at 1440 px, the drawing layer and the text on top, encoded as JPEG 0.9),
// against a bare decode, drawImage at 1440 px and toBlob('image/jpeg') of the same photo. Prints
//   ratio page_story_bake_12mp <page / bare> goal 1.50
import { Harness } from '../../tests/browser/harness.mjs';
import { invokeOnHost } from '../../tests/browser/chat_page.mjs';

const ROUNDS = 12;

const h = await Harness.start();
try {
  const host = await h.host('bench');
  // The chat page without a session goes to the login page.
  await invokeOnHost(host, 'register', { login: 'bench', username: '', password: 'pw-bench-1' });
  await invokeOnHost(host, 'login', { login: 'bench', password: 'pw-bench-1' });
  const page = await h.open(host, 'messages.html');
  await page.waitForFunction(() => typeof bakeStoryItem === 'function');
  const result = await page.evaluate(async (rounds) => {
    // A photo with some detail, so that the encoder has work to do.
    const src = document.createElement('canvas');
    src.width = 4000;
    src.height = 3000;
    const sctx = src.getContext('2d');
    const grad = sctx.createLinearGradient(0, 0, 4000, 3000);
    grad.addColorStop(0, '#2a6');
    grad.addColorStop(1, '#a26');
    sctx.fillStyle = grad;
    sctx.fillRect(0, 0, 4000, 3000);
    for (let i = 0; i < 400; i++) {
      sctx.fillStyle = `hsl(${(i * 37) % 360} 70% 50%)`;
      sctx.fillRect((i * 97) % 4000, (i * 61) % 3000, 120, 80);
    }
    const blob = await new Promise((r) => src.toBlob(r, 'image/jpeg', 0.9));
    const file = new File([blob], 'photo.jpg', { type: 'image/jpeg' });
    // The drawing layer as the editor keeps it: a stroke on a canvas of the stage's size.
    const draw = document.createElement('canvas');
    draw.width = 800;
    draw.height = 600;
    const dctx = draw.getContext('2d');
    dctx.strokeStyle = '#fff';
    dctx.lineWidth = 6;
    dctx.lineCap = 'round';
    dctx.beginPath();
    dctx.moveTo(100, 400);
    dctx.lineTo(700, 420);
    dctx.stroke();
    const item = {
      file, isVideo: false, filter: defFilter(), caption: '', w: 4000, h: 3000, stageW: 800,
      texts: [{ text: 'Привет из отпуска', cx: 0.5, cy: 0.4, scale: 1.4, rot: -8, color: '#ffffff', bg: true,
                color2: '#667eea', align: 'center', wFrac: 0.5 }],
      drawURL: draw.toDataURL('image/png'),
    };
    const runPage = async () => (await bakeStoryItem(item, 800)).file.size;
    const runBare = async () => {
      const bmp = await createImageBitmap(file);
      const c = document.createElement('canvas');
      c.width = 1440;
      c.height = 1080;
      c.getContext('2d').drawImage(bmp, 0, 0, 1440, 1080);
      bmp.close();
      return (await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.9))).size;
    };
    for (let i = 0; i < 2; i++) { await runPage(); await runBare(); }
    const pageT = [], bareT = [];
    for (let i = 0; i < rounds; i++) {
      let t = performance.now(); await runPage(); pageT.push(performance.now() - t);
      t = performance.now(); await runBare(); bareT.push(performance.now() - t);
    }
    const baked = await bakeStoryItem(item, 800);
    const bmp = await createImageBitmap(baked.file);
    const median = (a) => { const s = a.slice().sort((x, y) => x - y); return s[s.length >> 1]; };
    return { page: median(pageT), bare: median(bareT), size: [bmp.width, bmp.height], type: baked.file.type };
  }, ROUNDS);
  if (result.size[0] !== 1440 || result.size[1] !== 1080 || result.type !== 'image/jpeg') {
    throw new Error(`baked ${result.size.join('x')} ${result.type}, not a 1440x1080 JPEG`);
  }
  console.log(`page_story_bake_12mp page ${result.page.toFixed(1)} ms bare ${result.bare.toFixed(1)} ms (median of ${ROUNDS})`);
  console.log(`ratio page_story_bake_12mp ${(result.page / result.bare).toFixed(2)} goal 1.50`);
} finally {
  await h.close();
}
