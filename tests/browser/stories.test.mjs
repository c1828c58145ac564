// Stories end to end: Alice publishes from the editor (texts, brush, adjustments, caption; a
// 4000 px photo baked to 1440 px; a video kept with its overlay), Bob sees the rings, plays
// them (unseen items first, views only after 550 ms, author hops), likes and comments, and
// Alice's own list shows the counts. Overlays the editor could not have made are not applied.
import assert from 'node:assert/strict';
import { run } from './harness.mjs';
import { chatPage } from './chat_page.mjs';
import { makeFiles, recordCalls } from './story_files.mjs';

const toasts = (p) => p.page.evaluate(() => window.__toasts.slice());
const calls = (p, cmd) => p.page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

// publishPhoto: a small photo through the editor, as a story of its own.
async function publishPhoto(p, size) {
  await makeFiles(p.page, [size]);
  await p.page.evaluate(() => openStoryEditor(window.__files));
  await p.page.waitForSelector('#seStage canvas.se-draw');
  const before = (await calls(p, 'publish_story')).length;
  await p.page.click('#sePub');
  await p.page.waitForFunction((n) => window.__calls.filter((x) => x.cmd === 'publish_story').length > n && !__publishing,
                               before, { timeout: 30000 });
  assert.ok((await toasts(p)).includes('История опубликована'));
}

await run('stories', async (h) => {
  const alice = await chatPage(h, 'alice');
  const bob = await chatPage(h, 'bob');
  const carol = await chatPage(h, 'carol');
  for (const [me, others] of [[alice, ['bob']], [bob, ['alice', 'carol']], [carol, ['bob']]]) {
    for (const other of others) {
      await me.page.evaluate((l) => qt.addContact(l), other);
      await me.page.waitForSelector(`.contact-item[data-login="${other}"]`, { timeout: 20000 });
    }
    await recordCalls(me.page);
  }
  // What the editor uploads, to look at the baked files.
  await alice.page.evaluate(() => {
    window.__uploaded = [];
    const real = uploadChunked;
    window.uploadChunked = (item, cb) => { window.__uploaded.push(item.file); return real(item, cb); };
  });

  // Opening: at most ten files, anything but photos and videos skipped.
  await makeFiles(alice.page, Array.from({ length: 11 }, () => [40, 30]));
  assert.equal(await alice.page.evaluate(() => {
    openStoryEditor([new File(['%PDF'], 'a.pdf', { type: 'application/pdf' }), ...window.__files]);
    const n = edit.items.length;
    closeEditor();
    return n;
  }), 9);

  // Collages: three photos make a 1080 x 1080 grid with a black fourth cell, two a 1080 x 2160 stack.
  for (const [sizes, want] of [[[[400, 300], [300, 400], [500, 500]], [1080, 1080]], [[[400, 300], [300, 400]], [1080, 2160]]]) {
    await makeFiles(alice.page, sizes);
    const got = await alice.page.evaluate(async () => {
      await openStoryEditor(window.__files);
      await makeCollage();
      const it = edit.items[0];
      const bmp = await createImageBitmap(it.file);
      const c = document.createElement('canvas');
      c.width = bmp.width;
      c.height = bmp.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(bmp, 0, 0);
      const corner = [...ctx.getImageData(c.width - 20, c.height - 20, 1, 1).data].slice(0, 3);
      const r = { n: edit.items.length, name: it.file.name, size: [bmp.width, bmp.height], item: [it.w, it.h], corner };
      closeEditor();
      return r;
    });
    assert.equal(got.n, 1);
    assert.equal(got.name, 'collage.jpg');
    assert.deepEqual(got.size, want);
    assert.deepEqual(got.item, want);
    if (sizes.length === 3) assert.ok(got.corner.every((v) => v < 16), `empty cell ${got.corner}`);
  }

  // The story: a 4000 x 3000 photo with a text, a brush stroke and a caption, and a video with
  // an adjustment and a text.
  await makeFiles(alice.page, [[4000, 3000]], true);
  await alice.page.evaluate(() => openStoryEditor(window.__files));
  await alice.page.waitForSelector('#seStage canvas.se-draw');
  assert.equal(await alice.page.isVisible('#seCells'), true);
  await alice.page.click('#seTool_text');
  await alice.page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('se-txt'));
  assert.deepEqual(await alice.page.evaluate(() => {
    const el = document.querySelector('#seStage .se-txt');
    return [el.innerText, el.__rec.cy, el.classList.contains('sel'), document.getElementById('sePanel_text').classList.contains('on')];
  }), ['Текст', 0.4, true, true]);
  await alice.page.click('#seTool_text');
  assert.equal(await alice.page.evaluate(() => [document.querySelectorAll('#seStage .se-txt').length,
    document.getElementById('sePanel_text').classList.contains('on')].join()), '1,false');
  await alice.page.click('#seTool_draw');
  const box = await alice.page.locator('#seStage canvas.se-draw').boundingBox();
  await alice.page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.7);
  await alice.page.mouse.down();
  for (let k = 1; k <= 6; k++) await alice.page.mouse.move(box.x + box.width * (0.2 + 0.1 * k), box.y + box.height * 0.7);
  await alice.page.mouse.up();
  await alice.page.click('#seTool_draw');
  await alice.page.fill('#seCap', 'Подпись');
  await alice.page.click('#seCells .se-cell:nth-child(2)');
  await alice.page.waitForFunction(() => edit.idx === 1 && document.querySelector('#seStage video.se-media') &&
                                         document.querySelector('#seStage canvas.se-draw'));
  await alice.page.click('#seTool_adjust');
  await alice.page.evaluate(() => {
    const s = document.getElementById('seAdj_ex');
    s.value = '20';
    s.dispatchEvent(new Event('input'));
  });
  assert.equal(await alice.page.evaluate(() => document.querySelector('#seStage .se-media').style.filter),
               'brightness(1.2) contrast(1) saturate(1)');
  await alice.page.click('#seTool_text');
  // A double press publishes once.
  await alice.page.evaluate(() => { document.getElementById('sePub').click(); document.getElementById('sePub').click(); });
  await alice.page.waitForFunction(() => window.__toasts.includes('История опубликована'), null, { timeout: 60000 });
  const published = await calls(alice, 'publish_story');
  assert.equal(published.length, 1);
  const items = JSON.parse(published[0].itemsJson);
  assert.equal(items.length, 2);
  assert.equal(items[0].media_type, 'image');
  assert.deepEqual(items[0].overlay, { caption: 'Подпись' });
  assert.deepEqual([items[0].duration_ms, items[0].width, items[0].height], [0, 0, 0]);
  assert.equal(items[1].media_type, 'video');
  assert.deepEqual(Object.keys(items[1].overlay).sort(), ['filter', 'layer']);
  assert.equal(items[1].overlay.filter, 'brightness(1.200) contrast(1.000) saturate(1.000)');
  assert.match(items[1].overlay.layer, /^iVBORw0KGgo[A-Za-z0-9+/]+=*$/);
  assert.ok(items.every((it) => Number.isInteger(it.file_id) && it.file_meta));
  assert.equal(await alice.page.evaluate(() => document.getElementById('storyEditor').classList.contains('active')), false);
  // The photo went up as a 1440 px JPEG with the stroke burnt in; the video as it was picked.
  const baked = await alice.page.evaluate(async () => {
    const [photo, video] = window.__uploaded;
    const bmp = await createImageBitmap(photo);
    const c = document.createElement('canvas');
    c.width = bmp.width;
    c.height = bmp.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(bmp, 0, 0);
    return { name: photo.name, type: photo.type, size: [bmp.width, bmp.height],
             stroke: [...ctx.getImageData(720, Math.round(1080 * 0.7), 1, 1).data].slice(0, 3),
             plain: [...ctx.getImageData(720, 100, 1, 1).data].slice(0, 3),
             videoKept: video === window.__files[1] };
  });
  assert.deepEqual([baked.name, baked.type, baked.size], ['story.jpg', 'image/jpeg', [1440, 1080]]);
  assert.ok(baked.stroke.every((v) => v > 200), `stroke ${baked.stroke}`);
  assert.ok(baked.plain[1] < 120, `photo ${baked.plain}`);
  assert.equal(baked.videoKept, true);

  // A third item for Alice; Carol's photo, and an item whose overlay no editor makes; Bob's own.
  await publishPhoto(alice, [600, 400]);
  await publishPhoto(carol, [600, 400]);
  const carolItem = JSON.parse((await calls(carol, 'publish_story'))[0].itemsJson)[0];
  await carol.page.evaluate((it) => __invoke('publish_story', { itemsJson: JSON.stringify([{
    ...it, media_type: 'video',
    overlay: { filter: 'url(#x) brightness(2)', layer: 'x"><img src=x onerror=window.__pwned=1>', caption: '<img src=x onerror="window.__pwned=1"><b>жирно</b>' },
  }]) }), carolItem);
  await publishPhoto(bob, [300, 300]);

  // Bob's row: his own cell first, then a ring per author with one arc per item.
  await bob.page.evaluate(() => loadStories());
  const feed = await bob.page.evaluate(() => storiesFeed.map((g) => ({ id: g.author_user_id, login: g.author_login, me: g.is_me, n: g.items.length })));
  const others = feed.filter((g) => !g.me);
  assert.deepEqual(others.map((g) => g.login).sort(), ['alice', 'carol']);
  const aliceG = others.find((g) => g.login === 'alice');
  assert.equal(aliceG.n, 3);
  const rings = await bob.page.evaluate(() => [...document.querySelectorAll('#storiesRow .story-cell')].map((c) => ({
    name: c.querySelector('.story-name').textContent,
    arcs: [...c.querySelectorAll('svg.story-ring-svg circle')].map((a) => [a.getAttribute('stroke'), a.getAttribute('stroke-dasharray')]),
  })));
  assert.equal(rings[0].name, 'Вы');
  const aliceRing = rings.find((r) => r.name === 'alice');
  assert.deepEqual(aliceRing.arcs, Array(3).fill(['#33d15f', '51.84 117.81']));
  assert.equal(await bob.page.locator('#storiesMini .sm-av.unseen').count(), 2);

  // From here Bob's time moves only when the test says so.
  await bob.page.clock.install();
  await bob.page.clock.pauseAt(Date.now() + 1000);
  const shown = () => bob.page.evaluate(() => (sv ? { idx: sv.idx, name: document.getElementById('svName').textContent,
                                                       author: sv.authorId, n: sv.items.length } : null));
  const views = () => calls(bob, 'story_view');
  const key = (k) => bob.page.keyboard.press(k);

  // Author hops: on from the first author's last item to the second (the own group never
  // comes), back from the second's first item to the first's last, closed at the end.
  const [g0, g1] = others;
  await bob.page.evaluate(([id, n]) => openStoryViewer(id, null, { atLast: true, items: undefined, _n: n }), [g0.id, g0.n]);
  await bob.page.waitForFunction(() => sv && sv.idx >= 0);
  assert.deepEqual(await shown(), { idx: g0.n - 1, name: g0.login, author: g0.id, n: g0.n });
  await key('ArrowRight');
  await bob.page.waitForFunction((id) => sv && sv.authorId === id && sv.idx >= 0, g1.id);
  assert.deepEqual(await shown(), { idx: 0, name: g1.login, author: g1.id, n: g1.n });
  await key('ArrowLeft');
  await bob.page.waitForFunction((id) => sv && sv.authorId === id && sv.idx >= 0, g0.id);
  assert.equal((await shown()).idx, g0.n - 1);
  await key('ArrowRight');
  await bob.page.waitForFunction((id) => sv && sv.authorId === id && sv.idx >= 0, g1.id);
  for (let i = 1; i < g1.n; i++) await key('ArrowRight');
  assert.equal((await shown()).idx, g1.n - 1);
  await key('ArrowRight');
  await bob.page.waitForFunction(() => sv === null);
  assert.deepEqual(await views(), [], 'nothing was on screen for 550 ms');

  // An item skipped within 550 ms is not reported; one shown longer is.
  await bob.page.evaluate((id) => openStoryViewer(id), aliceG.id);
  await bob.page.waitForFunction(() => sv && sv.idx === 0);
  await bob.page.clock.runFor(300);
  await key('ArrowRight');
  assert.equal((await shown()).idx, 1);
  await bob.page.clock.runFor(600);
  const aliceItems = await bob.page.evaluate(() => sv.items.map((it) => it.item_id));
  assert.deepEqual((await views()).map((v) => v.itemId), [aliceItems[1]]);
  // The video item carries the editor's filter and layer.
  await bob.page.waitForSelector('#svStage video.sv-media');
  assert.equal(await bob.page.evaluate(() => document.querySelector('#svStage video.sv-media').style.filter),
               'brightness(1.2) contrast(1) saturate(1)');
  assert.equal(await bob.page.locator('#svStage img.sv-overlay').count(), 1);
  await key('Escape');
  assert.equal(await bob.page.evaluate(() => sv), null);

  // Reopened: the first unseen item first, and the timed advance skips the seen one.
  await bob.page.evaluate((id) => openStoryViewer(id), aliceG.id);
  await bob.page.waitForFunction(() => sv && sv.idx === 0);
  assert.equal(await bob.page.textContent('#svCapText'), 'Подпись');
  await bob.page.clock.runFor(600);
  await bob.page.clock.runFor(4500);
  assert.equal((await shown()).idx, 2);
  assert.deepEqual((await views()).map((v) => v.itemId), [aliceItems[1], aliceItems[0]]);
  // Holding on the stage pauses; letting go resumes where it stopped, without moving on.
  await key('ArrowLeft');
  await key('ArrowLeft');
  assert.equal((await shown()).idx, 0);
  const stage = await bob.page.locator('#svStage').boundingBox();
  await bob.page.mouse.move(stage.x + stage.width * 0.8, stage.y + stage.height * 0.5);
  await bob.page.mouse.down();
  await bob.page.clock.runFor(300);
  assert.equal(await bob.page.evaluate(() => sv.paused), true);
  await bob.page.clock.runFor(6000);
  assert.equal((await shown()).idx, 0);
  await bob.page.mouse.up();
  assert.deepEqual(await bob.page.evaluate(() => [sv.idx, sv.paused]), [0, false]);
  // A tap on the right goes on, one on the left third goes back.
  await bob.page.mouse.click(stage.x + stage.width * 0.8, stage.y + stage.height * 0.5);
  assert.equal((await shown()).idx, 1);
  await bob.page.mouse.click(stage.x + stage.width * 0.1, stage.y + stage.height * 0.5);
  assert.equal((await shown()).idx, 0);

  // Likes and comments on the first item; a comment that cannot go out comes back.
  await bob.page.click('#svLike');
  assert.equal(await bob.page.evaluate(() => document.getElementById('svLike').classList.contains('liked')), true);
  assert.deepEqual(await calls(bob, 'story_like'), [{ itemId: aliceItems[0], like: true }]);
  await bob.page.fill('#svCmtInput', '  Класс!  ');
  await bob.page.press('#svCmtInput', 'Enter');
  assert.equal(await bob.page.inputValue('#svCmtInput'), '');
  await bob.page.waitForFunction(() => window.__toasts.includes('Отправлено'));
  assert.deepEqual((await calls(bob, 'story_comment')).at(-1), { itemId: aliceItems[0], text: 'Класс!' });
  await bob.page.evaluate(() => { sv.items[0].item_id = 987654321; });
  await bob.page.fill('#svCmtInput', 'потеряется?');
  await bob.page.press('#svCmtInput', 'Enter');
  await bob.page.waitForFunction(() => document.getElementById('svCmtInput').value === 'потеряется?', null, { timeout: 20000 });
  assert.equal(await bob.page.evaluate(() => document.getElementById('toast').classList.contains('error')), true);
  await bob.page.evaluate(() => svClose());

  // Carol's second item: its filter has url(), its layer is no base64 and its caption markup.
  await bob.page.evaluate((id) => openStoryViewer(id, null, {}), others.find((g) => g.login === 'carol').id);
  await bob.page.waitForFunction(() => sv && sv.idx >= 0);
  await bob.page.evaluate(() => svShow(sv.items.findIndex((it) => it.media_type === 'video')));
  await bob.page.waitForSelector('#svStage video.sv-media');
  assert.deepEqual(await bob.page.evaluate(() => ({
    filter: document.querySelector('#svStage video.sv-media').style.filter,
    overlays: document.querySelectorAll('#svStage .sv-overlay').length,
    caption: document.getElementById('svCapText').textContent,
    markup: document.querySelectorAll('#svCaption img, #svCaption b').length,
    pwned: window.__pwned,
  })), { filter: '', overlays: 0, caption: '<img src=x onerror="window.__pwned=1"><b>жирно</b>', markup: 0, pwned: undefined });
  await bob.page.evaluate(() => svClose());

  // Alice's own list: views, likes and comments; a row opens her viewer in my mode.
  await alice.page.evaluate(() => openMyStories());
  await alice.page.waitForSelector('#myStoriesView.active');
  const rows = await alice.page.evaluate(() => [...document.querySelectorAll('#msList .ms-row')].map((r) => ({
    id: Number(r.getAttribute('data-item-id')), date: r.querySelector('.ms-date').textContent, stats: r.querySelector('.ms-stats').textContent,
  })));
  assert.equal(rows.length, 3);
  const first = rows.find((r) => r.id === aliceItems[0]);
  assert.equal(first.stats, '👁 1   ❤ 1   💬 1');
  assert.equal(rows.find((r) => r.id === aliceItems[2]).stats, '👁 0   ❤ 0   💬 0');
  assert.ok(rows.every((r) => r.date && !r.date.includes('истекла')));
  // Their times are the page's day and time, not the server's UTC text.
  assert.ok(rows.every((r) => /^\d\d\.\d\d \d\d:\d\d$/.test(r.date)), rows.map((r) => r.date).join());
  await alice.page.click(`#msList .ms-row[data-item-id="${aliceItems[0]}"] .ms-cmt-btn`);
  await alice.page.waitForSelector('#storyCommentsModal.active');
  assert.deepEqual(await alice.page.evaluate(() => [...document.querySelectorAll('#scmList .scm-item')]
    .map((e) => [e.querySelector('.scm-login').textContent, e.querySelector('.scm-text').textContent])), [['bob', 'Класс!']]);
  await alice.page.evaluate(() => closeModal('storyCommentsModal'));
  await alice.page.click(`#msList .ms-row[data-item-id="${aliceItems[0]}"]`);
  await alice.page.waitForFunction(() => sv && sv.idx >= 0);
  assert.equal(await alice.page.textContent('#svName'), 'Ваша история');
  assert.equal(await alice.page.isVisible('#svCmtInput'), false);
  assert.equal(await alice.page.isVisible('#svViewers'), true);

  for (const p of [alice, bob, carol]) assert.deepEqual(p.problems.filter((x) => !/Failed to load resource/.test(x)), []);
});
