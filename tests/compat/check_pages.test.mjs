// The Chromium 102 check over the pages, and over planted newer code to show that it catches it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

const here = dirname(fileURLToPath(import.meta.url));
const check = (dir) => spawnSync(process.execPath, [join(here, 'check_pages.mjs'), ...(dir ? [dir] : [])],
                                 { encoding: 'utf8' });

test('every page, script and style sheet under src/ runs in Chromium 102', () => {
  const r = check();
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /pages: \d+ files checked, 0 problems/);
});

test('newer scripts and styles are reported with their place', () => {
  const r = check(join(here, 'planted'));
  assert.equal(r.status, 1, r.stdout + r.stderr);
  for (const [where, what] of [
    ['newer.js:2', 'toSorted'],
    ['newer.js:3', 'Set.prototype.union'],
    ['newer.js:4', 'Object.groupBy'],
    ['newer.html:9', 'toReversed'],
    ['newer.html:3', 'nesting'],
    ['newer.html:4', ':has()'],
    ['newer.html:5', 'container queries'],
    ['newer.html:6', 'viewport units'],
    ['newer.css:1', 'color-mix()'],
    ['newer.css:2', 'text-wrap'],
  ]) {
    assert.ok(r.stdout.split('\n').some((l) => l.startsWith(where + ':') && l.includes(what)),
              `${where} ${what} not reported:\n${r.stdout}`);
  }
});
