// A story caption belongs to its item: switching items, or publishing, while an item's picture
// is still loading never moves a caption to another item.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { chatPage } from './chat_page.mjs';
import { makeFiles, recordCalls } from './story_files.mjs';

await run('story captions', async (h) => {
  const alice = await chatPage(h, 'alice');
  const page = alice.page;
  await recordCalls(page);
  await makeFiles(page, [[320, 240], [240, 320], [300, 300]]);
  await page.evaluate(() => openStoryEditor(window.__files));
  await page.waitForSelector('#seStage canvas.se-draw');
  await page.fill('#seCap', 'первая');

  // Two switches in a row, the second before the first item's picture has loaded: the first
  // keeps its caption, the others stay without one. Each step runs at once, as quick clicks do.
  const captions = await page.evaluate(() => {
    __seLoad(1);
    const shown = document.getElementById('seCap').value;
    __seLoad(2);
    return { shown, items: edit.items.map((it) => it.caption) };
  });
  assert.deepEqual(captions, { shown: '', items: ['первая', '', ''] });
  await page.waitForFunction(() => edit.idx === 2 && document.querySelector('#seStage canvas.se-draw'));
  await page.fill('#seCap', 'третья');

  // Publishing while the first item's picture loads again: each caption goes with its own item.
  await page.evaluate(() => { __seLoad(0); publishFromEditor(); });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'publish_story') && !__publishing,
                             null, { timeout: 60000 });
  const published = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'publish_story')
    .map((c) => JSON.parse(c.args.itemsJson).map((it) => (it.overlay && it.overlay.caption) || '')));
  assert.deepEqual(published, [['первая', '', 'третья']]);
  assert.deepEqual(alice.problems, []);
});
