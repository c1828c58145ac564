// check_pages: keeps the pages within what the app's web engine (Chromium 102) runs. Every
// script (.js files and the inline scripts of .html files) goes through ESLint with
// eslint-plugin-compat (web and ES APIs against "chrome 102") and eslint-plugin-es-x (syntax and
// built-ins newer than the engine); every style sheet (.css files and <style> blocks) through
// doiuse against "chrome 102", plus the few newer CSS forms doiuse does not know.
//
//   node tests/compat/check_pages.mjs [folder]      default: src/ beside this repository's tests
//
// Prints one line per finding and "pages: N files checked, M problems"; exits 1 on any problem.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { ESLint } = require('eslint');
const compat = require('eslint-plugin-compat');
const esx = require('eslint-plugin-es-x');
const html = require('eslint-plugin-html');
const postcss = require('postcss');
const doiuse = require('doiuse');

const TARGET = ['chrome 102'];
const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(process.argv[2] || join(here, '..', '..', 'src'));

function walk(dir, out) {
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (/\.(html|js|css)$/.test(name)) out.push(p);
  }
  return out;
}

// es-x rules for everything after ES2022, less what Chromium 102 already has.
function esxRules() {
  const rules = {};
  for (const set of ['no-new-in-es2023', 'no-new-in-es2024', 'no-new-in-esnext']) {
    Object.assign(rules, require(`eslint-plugin-es-x/lib/configs/flat/${set}.js`).rules);
  }
  delete rules['es-x/no-array-prototype-findlast-findlastindex']; // Chromium 97
  delete rules['es-x/no-atomics-waitasync']; // Chromium 87
  delete rules['es-x/no-hashbang'];
  // Method names that no older built-in shares are reported without type information.
  const distinct = /prototype-(tosorted|toreversed|tospliced|with|difference|intersection|isdisjointfrom|issubsetof|issupersetof|symmetricdifference|union|iswellformed|towellformed|transfer|transfertofixedlength)$/;
  for (const name of Object.keys(rules)) {
    if (distinct.test(name)) rules[name] = ['error', { aggressive: true }];
  }
  return rules;
}

async function checkScripts(files) {
  const common = {
    languageOptions: { ecmaVersion: 'latest', sourceType: 'script' },
    plugins: { compat, 'es-x': esx },
    settings: { browsers: TARGET, lintAllEsApis: true },
    rules: { 'compat/compat': 'error', ...esxRules() },
  };
  const eslint = new ESLint({
    cwd: root,
    overrideConfigFile: true,
    overrideConfig: [
      { files: ['**/*.js'], ...common },
      { files: ['**/*.html'], ...common, plugins: { ...common.plugins, html } },
    ],
    ignore: false,
  });
  const problems = [];
  for (const result of await eslint.lintFiles(files)) {
    for (const m of result.messages) {
      problems.push(`${relative(root, result.filePath)}:${m.line}:${m.column}: ${m.message}${m.ruleId ? ` (${m.ruleId})` : ''}`);
    }
  }
  return problems;
}

// Newer CSS that doiuse's data does not name (nesting, :has(), container queries and units, ...).
const CSS_DENY = [
  [/:has\(/, ':has() needs Chromium 105'],
  [/@container\b/, 'container queries need Chromium 105'],
  [/\b\d*\.?\d+(cq[whib]|cqmin|cqmax)\b/, 'container query units need Chromium 105'],
  [/\b\d*\.?\d+(dv|sv|lv)(h|w|min|max|i|b)\b/, 'dynamic viewport units need Chromium 108'],
  [/@scope\b/, '@scope needs Chromium 118'],
  [/@starting-style\b/, '@starting-style needs Chromium 117'],
  [/\bcolor-mix\(/, 'color-mix() needs Chromium 111'],
  [/\blight-dark\(/, 'light-dark() needs Chromium 123'],
  [/\btext-wrap\s*:/, 'text-wrap needs Chromium 114'],
  [/\bsubgrid\b/, 'subgrid needs Chromium 117'],
  [/\banchor(-name)?\s*[:(]/, 'anchor positioning needs Chromium 125'],
  [/:popover-open\b/, ':popover-open needs Chromium 114'],
  [/\bfield-sizing\s*:/, 'field-sizing needs Chromium 123'],
];

function styleBlocks(path, text) {
  if (path.endsWith('.css')) return [{ css: text, line: 1 }];
  const blocks = [];
  const re = /<style\b[^>]*>([\s\S]*?)<\/style>/gi;
  let m;
  while ((m = re.exec(text)) !== null) {
    const start = m.index + m[0].indexOf('>') + 1;
    blocks.push({ css: m[1], line: text.slice(0, start).split('\n').length });
  }
  return blocks;
}

async function checkStyles(files) {
  const problems = [];
  for (const path of files) {
    const text = readFileSync(path, 'utf8');
    for (const block of styleBlocks(path, text)) {
      const where = (line) => `${relative(root, path)}:${block.line + line - 1}`;
      const found = [];
      await postcss([doiuse({ browsers: TARGET, onFeatureUsage: (u) => found.push(u) })])
        .process(block.css, { from: undefined });
      for (const u of found) {
        problems.push(`${where(u.usage.source.start.line)}: ${u.featureData.title} not supported by chrome 102 (${u.feature})`);
      }
      const tree = postcss.parse(block.css);
      tree.walkRules((rule) => {
        // A rule inside a rule (outside @-rules) is nesting: Chromium 112.
        if (rule.parent && rule.parent.type === 'rule') {
          problems.push(`${where(rule.source.start.line)}: CSS nesting needs Chromium 112`);
        }
      });
      tree.walk((node) => {
        const src = node.type === 'decl' ? `${node.prop}: ${node.value}`
          : node.type === 'rule' ? node.selector
            : node.type === 'atrule' ? `@${node.name} ${node.params}` : '';
        for (const [re, why] of CSS_DENY) {
          if (re.test(src)) problems.push(`${where(node.source.start.line)}: ${why}`);
        }
      });
    }
  }
  return problems;
}

// The chat page's scripts are classic scripts sharing one global scope: a name declared at the
// top of two of them is one binding, and the later file silently replaces the earlier one.
function checkSharedGlobals(scripts) {
  const espree = require('espree');
  const owner = new Map();
  const problems = [];
  for (const file of scripts) {
    const ast = espree.parse(readFileSync(file, 'utf8'), { ecmaVersion: 'latest', sourceType: 'script', loc: true });
    for (const node of ast.body) {
      const ids = node.type === 'FunctionDeclaration' || node.type === 'ClassDeclaration' ? [node.id]
        : node.type === 'VariableDeclaration' ? node.declarations.map((d) => d.id).filter((id) => id.type === 'Identifier')
          : [];
      for (const id of ids) {
        const first = owner.get(id.name);
        if (first && first !== file) {
          problems.push(`${relative(root, file)}:${id.loc.start.line}: ${id.name} is already declared in ${relative(root, first)}`);
        } else {
          owner.set(id.name, file);
        }
      }
    }
  }
  return problems;
}

const files = walk(root, []);
const problems = [
  ...await checkScripts(files.filter((f) => /\.(js|html)$/.test(f))),
  ...checkSharedGlobals(files.filter((f) => /[\\/]js[\\/][^\\/]+\.js$/.test(f))),
  ...await checkStyles(files.filter((f) => /\.(css|html)$/.test(f))),
];
for (const p of problems) console.log(p);
console.log(`pages: ${files.length} files checked, ${problems.length} problems`);
process.exitCode = problems.length === 0 && files.length > 0 ? 0 : 1;
