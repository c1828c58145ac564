// The emoji generator of the build: a picture set lacking a drawn sequence (or a tab icon) stops
// the build and names what is missing; a whole set gives the data and pictures, aliases included.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const generator = join(root, 'scripts', 'gen-emoji.mjs');
const data = join(root, 'node_modules', 'emojibase-data');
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
  assert.ok(d.emoji.some((e) => e.e === '\u{1F600}' && e.g === 0 && e.k.includes('улыб')));
});
