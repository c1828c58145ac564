// The emoji generator of the build: a picture set lacking a drawn sequence (or a tab icon) stops
// the build and names what is missing; a whole set gives the data and pictures, aliases included,
// and the picker's entries follow the Unicode emoji list with the CLDR names and keywords.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const generator = join(root, 'scripts', 'gen-emoji.mjs');
const data = join(root, 'node_modules');
const svgs = join(root, 'node_modules', '@twemoji', 'svg');
const work = mkdtempSync(join(tmpdir(), 'orvanta-emoji-'));
after(() => rmSync(work, { recursive: true, force: true }));

// A picture folder holding every artwork file but the named ones.
function setWithout(name, drop) {
  const dir = join(work, name);
  mkdirSync(dir);
  for (const f of readdirSync(svgs)) if (f.endsWith('.svg') && !drop.includes(f)) symlinkSync(join(svgs, f), join(dir, f));
  return dir;
}

function generate(svgDir, out) {
  return spawnSync(process.execPath, [generator, data, svgDir, out, out + '.stamp'], { encoding: 'utf8' });
}

test('a missing picture fails the build and is named', () => {
  for (const [name, drop, named] of [
    ['no-heart', ['2764.svg'], '2764.svg'],
    ['no-family', ['1f468-200d-1f469-200d-1f467-200d-1f466.svg'], '1f468-200d-1f469-200d-1f467-200d-1f466.svg'],
    ['no-recent-icon', ['1f558.svg'], '1f558.svg'],
  ]) {
    const out = join(work, `${name}-out`);
    const r = generate(setWithout(name, drop), out);
    assert.equal(r.status, 1, name);
    assert.match(r.stderr, new RegExp(named.replace(/\./g, '\\.')), name);
    assert.equal(existsSync(out + '.stamp'), false, name);
  }
});

test('a whole set gives the data script and every picture', () => {
  const out = join(work, 'whole');
  const r = generate(svgs, out);
  assert.equal(r.status, 0, r.stderr);
  const text = readFileSync(join(out, 'emoji', 'emoji-data.js'), 'utf8');
  const m = /var ORVANTA_EMOJI = (\{.*\});\n$/s.exec(text);
  assert.ok(m, 'one assignment of one object');
  const d = JSON.parse(m[1]);
  const pictures = new Set(readdirSync(join(out, 'emoji', 'svg')));
  const stem = (s) => [...s].map((c) => c.codePointAt(0))
    .filter((c, _, all) => all.includes(0x200d) || c !== 0xfe0f).map((c) => c.toString(16)).join('-');
  const lacking = d.render.concat(d.groups.map((g) => g.icon)).filter((s) => !pictures.has(stem(s) + '.svg'));
  assert.deepEqual(lacking, []);
  assert.ok(pictures.has('1f441-fe0f-200d-1f5e8-fe0f.svg'), 'alias under the stem');
  assert.equal(readdirSync(join(out, 'emoji', 'svg')).length >= readdirSync(svgs).filter((f) => f.endsWith('.svg')).length, true);

  // The picker: the list's groups in tab order, each standing together, and the CLDR texts.
  const counts = {};
  for (const e of d.emoji) counts[e.g] = (counts[e.g] || 0) + 1;
  assert.deepEqual(counts, { 0: 166, 1: 363, 3: 157, 4: 128, 5: 218, 6: 85, 7: 261, 8: 223, 9: 269 });
  assert.equal(d.emoji.length, 1870);
  assert.deepEqual(d.emoji.map((e) => e.g).filter((g, i, all) => g !== all[i - 1]), [0, 1, 3, 4, 5, 6, 7, 8, 9]);
  for (const row of [
    { e: '\u{1F600}', g: 0, k: 'grinning face cheerful cheery grin happy laugh nice smile smiling teeth широко улыбается лицо радость смех счастье улыбка' },
    { e: '\u{1F44D}\uFE0F', g: 1, k: 'thumbs up 1 good hand like thumb yes большой палец вверх договорились жест лайк нравится одобрение отлично рука супер хорошо' },
    { e: '#\uFE0F\u20E3', g: 8, k: 'keycap клавиши' },
    { e: '\u{1F1F7}\u{1F1FA}', g: 9, k: 'flag russia ru флаг россия' },
  ]) assert.deepEqual(d.emoji.find((e) => e.e === row.e), row);
  for (const s of ['\u263A\uFE0F', '\u270B\uFE0F', '\u26BD\uFE0F', '\u{1F3F3}\uFE0F\u200D\u{1F308}']) {
    assert.ok(d.emoji.some((e) => e.e === s), s);
  }
  const lengths = d.emoji.map((e) => e.k.length);
  assert.deepEqual([Math.min(...lengths), Math.max(...lengths)], [14, 215]);
  // The picker's search: every term a substring of the text.
  const find = (q) => d.emoji.filter((e) => q.split(/\s+/).every((t) => e.k.includes(t))).map((e) => e.e);
  for (const q of ['лайк', 'like', 'thumbs up']) assert.ok(find(q).includes('\u{1F44D}\uFE0F'), q);
  for (const q of ['smile', 'улыб']) assert.ok(find(q).includes('\u{1F600}'), q);
});
