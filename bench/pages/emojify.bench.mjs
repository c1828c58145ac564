// Emoji in message texts: emojifyNode over 1,000 rendered message texts holding emoji (joined
// sequences, skin tones, flags, code blocks) in the chat page, against a bare loop that walks the
// same text nodes and splits them at the same matches, known in advance, into the same <img>
// elements. Prints
//   ratio page_emojify_1k <page / bare> goal 1.50
import { Harness } from '../../tests/browser/harness.mjs';
import { invokeOnHost } from '../../tests/browser/chat_page.mjs';

const ROUNDS = 40;

const h = await Harness.start();
try {
  const host = await h.host('bench');
  // The chat page without a session goes to the login page.
  await invokeOnHost(host, 'register', { login: 'bench', username: '', password: 'pw-bench-1' });
  await invokeOnHost(host, 'login', { login: 'bench', password: 'pw-bench-1' });
  const page = await h.open(host, 'messages.html');
  await page.waitForFunction(() => typeof emojifyNode === 'function' && EMOJI_RE !== null);
  const result = await page.evaluate((rounds) => {
    const bodies = [
      '<p>Привет! 😀 Как дела? Встречаемся в пятницу 👍🏽</p>',
      '<p><strong>Важно:</strong> семья 👨‍👩‍👧‍👦 приедет в субботу, флаг 🇷🇺 и ❤️ не забудь</p>',
      '<p>Код: <code>echo 😀</code> и потом 🚀🚀 — готово ✅</p>',
      '<p>Просто короткое сообщение без эмодзи, но довольно длинное, чтобы было что просмотреть до конца строки</p>',
      '<blockquote>\n<p>цитата 🙂</p>\n</blockquote>\n<p>что думаешь? 🤔 © 2026</p>',
      '<ul>\n<li>купить хлеб 🍞</li>\n<li>позвонить маме ☎️</li>\n<li>👩🏽‍💻 работа</li>\n</ul>',
    ];
    const texts = Array.from({ length: 1000 }, (_, i) => {
      const t = document.createElement('div');
      t.className = 'message-text';
      t.innerHTML = bodies[i % bodies.length];
      return t;
    });
    const box = document.createElement('div');
    document.body.appendChild(box);

    // The matches of every text node, found once by the page's own function.
    const textNodes = (root) => {
      const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, null);
      const out = [];
      for (let n = w.nextNode(); n; n = w.nextNode()) {
        const tag = n.parentNode.nodeName;
        if (tag !== 'CODE' && tag !== 'PRE') out.push(n);
      }
      return out;
    };
    const plans = bodies.map((html) => {
      const el = document.createElement('div');
      el.innerHTML = html;
      return textNodes(el).map((n) => {
        const found = [];
        EMOJI_RE.lastIndex = 0;
        for (let m = EMOJI_RE.exec(n.nodeValue); m; m = EMOJI_RE.exec(n.nodeValue)) {
          found.push([m.index, m[0].length, m[0], 'emoji/svg/' + emojiStem(m[0]) + '.svg']);
        }
        return found;
      });
    });

    let copies = [];
    const fresh = () => {
      box.textContent = '';
      copies = texts.map((t) => t.cloneNode(true));
      for (const c of copies) box.appendChild(c);
    };
    const runPage = () => { for (const c of copies) emojifyNode(c); };
    const runBare = () => {
      for (let i = 0; i < copies.length; i++) {
        const nodes = textNodes(copies[i]);
        const plan = plans[i % plans.length];
        for (let k = 0; k < nodes.length; k++) {
          const found = plan[k];
          if (!found.length) continue;
          const node = nodes[k];
          const text = node.nodeValue;
          const frag = document.createDocumentFragment();
          let last = 0;
          for (const [at, len, seq, src] of found) {
            if (at > last) frag.appendChild(document.createTextNode(text.slice(last, at)));
            const img = document.createElement('img');
            img.className = 'emoji';
            img.src = src;
            img.alt = seq;
            img.draggable = false;
            frag.appendChild(img);
            last = at + len;
          }
          if (last < text.length) frag.appendChild(document.createTextNode(text.slice(last)));
          node.parentNode.replaceChild(frag, node);
        }
      }
    };
    const count = () => box.querySelectorAll('img.emoji').length;
    for (let i = 0; i < 5; i++) { fresh(); runPage(); fresh(); runBare(); }
    const pageT = [], bareT = [];
    let pics = [0, 0];
    for (let i = 0; i < rounds; i++) {
      fresh();
      let t = performance.now(); runPage(); pageT.push(performance.now() - t);
      pics[0] = count();
      fresh();
      t = performance.now(); runBare(); bareT.push(performance.now() - t);
      pics[1] = count();
    }
    const median = (a) => { const s = a.slice().sort((x, y) => x - y); return s[s.length >> 1]; };
    box.remove();
    return { page: median(pageT), bare: median(bareT), pics };
  }, ROUNDS);
  if (result.pics[0] !== result.pics[1] || result.pics[0] === 0) {
    throw new Error(`pictures differ: page ${result.pics[0]}, bare ${result.pics[1]}`);
  }
  console.log(`page_emojify_1k page ${result.page.toFixed(3)} ms bare ${result.bare.toFixed(3)} ms ` +
              `(${result.pics[0]} pictures, median of ${ROUNDS})`);
  console.log(`ratio page_emojify_1k ${(result.page / result.bare).toFixed(2)} goal 1.50`);
} finally {
  await h.close();
}
