// Emoji on the chat page, with the generated data and pictures from the asset table: which text
// becomes which picture, the picker's search, insertion and recent list, and a sent message.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Harness } from './harness.mjs';
import { chatPage } from './chat_page.mjs';

let h;
let me;
before(async () => {
  h = await Harness.start();
  me = await chatPage(h, 'emoji-user');
});
after(async () => { if (h) await h.close(); });

// pictures runs emojifyNode over markup (or over prepared text nodes) and reports what it made.
function pictures(page, html, textNodes) {
  return page.evaluate(([markup, parts]) => {
    const el = document.createElement('div');
    if (parts) parts.forEach((t) => el.appendChild(document.createTextNode(t)));
    else el.innerHTML = markup;
    emojifyNode(el);
    return {
      files: [...el.querySelectorAll('img.emoji')].map((i) => i.getAttribute('src').replace('emoji/svg/', '')),
      alts: [...el.querySelectorAll('img.emoji')].map((i) => i.alt),
      text: el.textContent,
    };
  }, [html, textNodes || null]);
}

test('text becomes pictures: the longest listed sequence wins, code and pre stay text', async () => {
  const family = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}\u200D\u{1F466}';
  const cases = [
    [`a${family}b`, ['1f468-200d-1f469-200d-1f467-200d-1f466.svg'], 'ab'],
    ['\u{1F44D}\u{1F3FD}', ['1f44d-1f3fd.svg'], ''],
    ['\u{1F44D}', ['1f44d.svg'], ''], // typed without U+FE0F, as keyboards send it
    ['\u2764\uFE0F', ['2764.svg'], ''],
    ['\u2764 \u00A9 0123456789 #', [], '\u2764 \u00A9 0123456789 #'],
    ['\u00A9\uFE0F', ['a9.svg'], ''],
    ['\u{1F1F7}\u{1F1FA}', ['1f1f7-1f1fa.svg'], ''],
    ['\u{1F1E6}\u{1F1E6}', ['1f1e6.svg', '1f1e6.svg'], ''], // no such flag: one picture per letter
    ['\u{1F441}\uFE0F\u200D\u{1F5E8}\uFE0F', ['1f441-fe0f-200d-1f5e8-fe0f.svg'], ''],
    ['<code>\u{1F600}</code><pre>\u{1F600}</pre>', [], '\u{1F600}\u{1F600}'],
    ['<code><b>\u{1F600}</b></code>', ['1f600.svg'], ''],
    ['<p>x \u{1F600} <a href="#">\u{1F602}</a></p>', ['1f600.svg', '1f602.svg'], 'x  '],
  ];
  for (const [html, files, text] of cases) {
    const got = await pictures(me.page, html);
    assert.deepEqual(got.files, files, html);
    assert.equal(got.text, text, html);
  }
  const two = await pictures(me.page, null, ['\u{1F600} one ', 'two \u{1F602}']);
  assert.deepEqual(two.files, ['1f600.svg', '1f602.svg']);
  assert.equal(two.text, ' one two ');
  assert.deepEqual(two.alts, ['\u{1F600}', '\u{1F602}']);

  // The pictures are served from the asset table, aliases included.
  const types = await me.page.evaluate(async (names) => Promise.all(names.map(async (n) => {
    const r = await fetch('emoji/svg/' + n);
    const body = await r.text();
    return `${r.headers.get('content-type')} ${/viewBox="0 0 36 36"/.test(body)}`;
  })), ['2764.svg', '1f441-fe0f-200d-1f5e8-fe0f.svg', '1f468-200d-1f469-200d-1f467-200d-1f466.svg', '1f558.svg']);
  assert.deepEqual(types, Array(4).fill('image/svg+xml true'));
});

test('the data is ordered longest first and every entry has search words', async () => {
  const info = await me.page.evaluate(() => {
    const r = EMOJI.render;
    let sorted = true;
    for (let i = 1; i < r.length; i++) if (r[i].length > r[i - 1].length) sorted = false;
    return {
      sorted, shortest: Math.min(...r.map((s) => s.length)),
      groups: EMOJI.groups.map((g) => g.id),
      lonely: EMOJI.emoji.filter((e) => !e.k).length,
      ru: EMOJI.emoji.find((e) => e.e === '\u{1F1F7}\u{1F1FA}').k,
    };
  });
  assert.ok(info.sorted);
  assert.equal(info.shortest, 1); // bare emoji-presentation characters such as U+26BD
  assert.deepEqual(info.groups, [0, 1, 3, 4, 5, 6, 7, 8, 9]);
  assert.equal(info.lonely, 0);
  assert.match(info.ru, /\bru\b/);
  assert.match(info.ru, /россия/);
});

test('search, tabs, insertion and the recent list', async () => {
  const page = me.page;
  const cells = () => page.evaluate(() => [...document.querySelectorAll('#emojiGrid .emoji-cell')].map((c) => c.title));
  const empty = () => page.evaluate(() => document.querySelector('#emojiGrid .emoji-empty')?.textContent || null);
  await page.evaluate(() => localStorage.removeItem('orvanta_emoji_recent'));
  await page.waitForFunction(() => contacts[currentUser], null, { timeout: 20000 });
  await page.evaluate(() => selectContact(currentUser));

  // A sent message shows its emoji as pictures.
  await page.fill('#messageInput', 'Готово \u{1F44D}\u{1F3FD} `\u{1F600}`');
  await page.press('#messageInput', 'Enter');
  await page.waitForSelector('#messageContainer .message-sent .message-text img.emoji', { timeout: 20000 });
  assert.deepEqual(await page.evaluate(() => {
    const t = document.querySelector('#messageContainer .message-sent .message-text');
    return [[...t.querySelectorAll('img.emoji')].map((i) => i.alt), t.querySelector('code').textContent];
  }), [['\u{1F44D}\u{1F3FD}'], '\u{1F600}']);

  await page.click('#emojiBtn');
  assert.equal(await page.evaluate(() => emojiPanelOpen && document.getElementById('emojiPanel').classList.contains('show')), true);
  assert.equal(await page.evaluate(() => emojiActiveGroup), 0); // no recent yet: the first group
  assert.equal(await page.evaluate(() => document.activeElement.id), 'emojiSearch');

  for (const q of ['smile', 'улыб']) {
    await page.fill('#emojiSearch', q);
    const found = await cells();
    assert.ok(found.includes('\u{1F604}') && found.includes('\u{1F642}'), `${q}: ${found.join('')}`);
  }
  await page.fill('#emojiSearch', 'thumbs up');
  assert.ok((await cells()).includes('\u{1F44D}\uFE0F'));
  await page.fill('#emojiSearch', 'a');
  assert.equal((await cells()).length, 400);
  await page.fill('#emojiSearch', 'zzzqqq');
  assert.equal(await empty(), 'Ничего не найдено');
  await page.fill('#emojiSearch', '   ');
  assert.equal(await page.evaluate(() => emojiActiveGroup), 0);

  // Recent tab with nothing used yet.
  await page.click('#emojiTabs .emoji-tab[data-group="recent"]');
  assert.equal(await empty(), 'Тут появятся недавние');

  // Inserting over a selection: the caret lands after the whole joined sequence.
  const family = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}';
  await page.fill('#messageInput', 'abXYcd');
  const after = await page.evaluate((seq) => {
    const input = document.getElementById('messageInput');
    let inputs = 0;
    input.addEventListener('input', () => { inputs++; }, { once: true });
    input.setSelectionRange(2, 4);
    emojiInsert(seq);
    return { value: input.value, caret: input.selectionStart, end: input.selectionEnd, inputs };
  }, family);
  assert.deepEqual(after, { value: `ab${family}cd`, caret: 2 + family.length, end: 2 + family.length, inputs: 1 });
  await page.fill('#messageInput', '');

  // A click on a cell inserts, keeps the panel open and puts the emoji first in the recent list.
  await page.click('#emojiTabs .emoji-tab[data-group="3"]');
  const first = (await cells())[0];
  await page.click('#emojiGrid .emoji-cell');
  assert.equal(await page.inputValue('#messageInput'), first);
  assert.equal(await page.evaluate(() => emojiPanelOpen), true);
  await page.click('#emojiTabs .emoji-tab[data-group="recent"]');
  assert.deepEqual(await cells(), [first, family]);

  // The same emoji twice stays once, at the front; the 41st distinct one pushes out the oldest.
  const recent = await page.evaluate(() => {
    localStorage.removeItem('orvanta_emoji_recent');
    const seqs = EMOJI.emoji.slice(0, 41).map((e) => e.e);
    seqs.slice(0, 40).forEach((s) => emojiAddRecent(s));
    emojiAddRecent(seqs[5]);
    const again = emojiGetRecent();
    emojiAddRecent(seqs[40]);
    const full = emojiGetRecent();
    localStorage.setItem('orvanta_emoji_recent', '{broken');
    return { seqs, again, full, broken: emojiGetRecent() };
  });
  assert.equal(recent.again.length, 40);
  assert.equal(recent.again[0], recent.seqs[5]);
  assert.equal(recent.again.filter((s) => s === recent.seqs[5]).length, 1);
  assert.equal(recent.full.length, 40);
  assert.equal(recent.full[0], recent.seqs[40]);
  assert.ok(!recent.full.includes(recent.seqs[0]), 'the oldest is gone');
  assert.deepEqual(recent.broken, []);

  // A search does not survive closing; a click outside closes.
  await page.fill('#emojiSearch', 'cat');
  await page.click('#emojiBtn');
  await page.click('#emojiBtn');
  assert.equal(await page.inputValue('#emojiSearch'), '');
  assert.equal(await page.evaluate(() => emojiActiveGroup), 0);
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => emojiPanelOpen || document.getElementById('emojiPanel').classList.contains('show')), false);
  assert.deepEqual(me.problems, []);
});
