// gen-emoji: builds the chat page's emoji data script and picture set from the npm packages
// unicode-emoji-json (the Unicode emoji list: groups and order), cldr-annotations-full and
// cldr-annotations-derived-full (the CLDR names and keywords, English and Russian),
// emojibase-data (presentation forms and skin-tone sequences) and @twemoji/svg (artwork).
//
//   node scripts/gen-emoji.mjs <node_modules dir> <svg dir> <out dir> [stamp file]
//
// Writes <out>/emoji/emoji-data.js (ORVANTA_EMOJI) and <out>/emoji/svg/<stem>.svg, where the stem
// of a sequence is all its code points when it holds a zero-width joiner and otherwise its code
// points without U+FE0F, in lower-case hex joined by "-". Artwork named differently (the set
// drops U+FE0F inside some joined sequences) is copied under the stem as well. Exits 1, naming
// them, when any drawn sequence or tab icon has no picture, so a broken set never ships.
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const MAX_VERSION = 15.0;
const ZWJ = '\u200d';
const VS16 = '\ufe0f';

// The Unicode list's groups by their ids (the component group, 2, is not listed).
const GROUP_IDS = {
  smileys_emotion: 0, people_body: 1, animals_nature: 3, food_drink: 4, travel_places: 5,
  activities: 6, objects: 7, symbols: 8, flags: 9,
};

// Tab order, names and icons of the picker's groups.
const GROUPS = [
  { id: 0, name: 'Смайлы', icon: '\u{1F600}' },
  { id: 1, name: 'Люди', icon: '\u{1F44B}' },
  { id: 3, name: 'Природа', icon: '\u{1F43B}' },
  { id: 4, name: 'Еда', icon: '\u{1F354}' },
  { id: 5, name: 'Путешествия', icon: '\u2708\uFE0F' },
  { id: 6, name: 'Активности', icon: '\u26BD' },
  { id: 7, name: 'Объекты', icon: '\u{1F4A1}' },
  { id: 8, name: 'Символы', icon: '\u2764\uFE0F' },
  { id: 9, name: 'Флаги', icon: '\u{1F3C1}' },
];
const RECENT_ICON = '\u{1F558}';

export function stem(seq) {
  const cps = [...seq].map((c) => c.codePointAt(0));
  const kept = seq.includes(ZWJ) ? cps : cps.filter((c) => c !== 0xfe0f);
  return kept.map((c) => c.toString(16)).join('-');
}

// Lower-case words of the texts, split at anything that is not a letter or a digit, each once.
function keywords(texts) {
  const seen = new Set();
  const out = [];
  for (const t of texts) {
    for (const w of String(t || '').toLowerCase().split(/[^\p{L}\p{N}]+/u)) {
      if (w && !seen.has(w)) { seen.add(w); out.push(w); }
    }
  }
  return out.join(' ');
}

const readJson = (...parts) => JSON.parse(readFileSync(join(...parts), 'utf8'));
const bare = (seq) => seq.split(VS16).join('');

// The lower-case region code of a flag made of two regional-indicator letters, else none.
function regionCode(seq) {
  const cps = [...seq].map((c) => c.codePointAt(0));
  if (cps.length !== 2 || cps.some((c) => c < 0x1f1e6 || c > 0x1f1ff)) return '';
  return cps.map((c) => String.fromCharCode(0x61 + c - 0x1f1e6)).join('');
}

export function build(modules, svgDir) {
  const list = readJson(modules, 'unicode-emoji-json', 'data-by-group.json');
  const annotations = (lang) => {
    const main = readJson(modules, 'cldr-annotations-full', 'annotations', lang, 'annotations.json');
    const derived = readJson(modules, 'cldr-annotations-derived-full', 'annotationsDerived', lang, 'annotations.json');
    return [main.annotations.annotations, derived.annotationsDerived.annotations];
  };
  const [enMain, enDerived] = annotations('en');
  const [ruMain, ruDerived] = annotations('ru');
  // CLDR names sequences without U+FE0F: the short name, then the keywords.
  const words = (main, derived, seq) => {
    const a = main[bare(seq)] || derived[bare(seq)];
    if (!a) throw new Error(`no CLDR annotation for ${seq}`);
    return [...(a.tts || []), ...(a.default || [])];
  };
  const base = new Map(readJson(modules, 'emojibase-data', 'en', 'data.json').map((x) => [bare(x.emoji), x]));

  const emoji = [];
  const render = [];
  const seen = new Set();
  const draw = (seq) => { if (!seen.has(seq)) { seen.add(seq); render.push(seq); } };
  // Emoji-presentation characters are mostly typed without U+FE0F; draw that form too.
  const drawBoth = (x) => {
    draw(x.emoji);
    if (x.type === 1 && !x.emoji.includes(ZWJ) && x.emoji.includes(VS16)) draw(bare(x.emoji));
  };
  for (const group of list) {
    const g = GROUP_IDS[group.slug];
    if (g === undefined) continue;
    for (const item of group.emojis) {
      if (Number(item.emoji_version) > MAX_VERSION) continue;
      // The inserted form carries U+FE0F where the character also has a text presentation.
      const x = base.get(bare(item.emoji));
      const e = x ? x.emoji : item.emoji;
      const k = keywords([...words(enMain, enDerived, item.emoji), regionCode(item.emoji),
                          ...words(ruMain, ruDerived, item.emoji)]);
      emoji.push({ e, g, k });
      if (!x) { draw(e); continue; }
      drawBoth(x);
      for (const s of x.skins || []) if (s.version <= MAX_VERSION) drawBoth(s);
    }
  }
  for (let c = 0x1f1e6; c <= 0x1f1ff; c++) draw(String.fromCodePoint(c));
  for (let c = 0x1f9b0; c <= 0x1f9b3; c++) draw(String.fromCodePoint(c));
  // Longest first (stable), so a sequence never stands after one of its own prefixes.
  render.sort((a, b) => b.length - a.length);

  const files = new Set(readdirSync(svgDir).filter((n) => n.endsWith('.svg')).map((n) => n.slice(0, -4)));
  const pictures = new Map(); // stem -> source file stem
  const missing = [];
  for (const seq of [...render, ...GROUPS.map((g) => g.icon), RECENT_ICON]) {
    const s = stem(seq);
    if (pictures.has(s)) continue;
    const bare = s.split('-').filter((c) => c !== 'fe0f').join('-');
    if (files.has(s)) pictures.set(s, s);
    else if (files.has(bare)) pictures.set(s, bare);
    else missing.push(`${seq} (${s}.svg)`);
  }
  return { data: { groups: GROUPS, emoji, render }, files, pictures, missing };
}

function main(argv) {
  if (argv.length !== 3 && argv.length !== 4) {
    console.error('usage: gen-emoji.mjs <node_modules dir> <svg dir> <out dir> [stamp file]');
    return 2;
  }
  const [modules, svgDir, outDir, stampFile] = argv;
  let built;
  try {
    built = build(modules, svgDir);
  } catch (e) {
    console.error(`gen-emoji: ${e.message} (are the npm packages installed? run scripts/setup)`);
    return 1;
  }
  if (built.missing.length) {
    console.error(`gen-emoji: ${built.missing.length} emoji without a picture: ${built.missing.join(', ')}`);
    return 1;
  }
  const emojiDir = join(outDir, 'emoji');
  rmSync(emojiDir, { recursive: true, force: true });
  mkdirSync(join(emojiDir, 'svg'), { recursive: true });
  for (const f of built.files) copyFileSync(join(svgDir, f + '.svg'), join(emojiDir, 'svg', f + '.svg'));
  let aliases = 0;
  for (const [s, src] of built.pictures) {
    if (s !== src) { copyFileSync(join(svgDir, src + '.svg'), join(emojiDir, 'svg', s + '.svg')); aliases++; }
  }
  writeFileSync(join(emojiDir, 'emoji-data.js'),
    '// Generated by scripts/gen-emoji.mjs from the Unicode emoji list and CLDR annotations; do not edit.\n' +
    'var ORVANTA_EMOJI = ' + JSON.stringify(built.data) + ';\n');
  const { emoji, render } = built.data;
  console.log(`gen-emoji: ${emoji.length} entries, ${render.length} drawn sequences, ` +
    `${built.files.size + aliases} pictures (${aliases} aliases)`);
  if (stampFile) writeFileSync(stampFile, '');
  return 0;
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split('/').pop())) {
  process.exitCode = main(process.argv.slice(2));
}
