// Drawing a chat: displayMessages on the newest 60 of 1,000 records (rendered Markdown, replies,
// times) in the chat page, against a bare loop that puts the same 60 texts and time rows into
// plain bubbles of the same list. Both end with a layout of the list. Prints
//   ratio page_display_messages <page / bare> goal 3.00
import { Harness } from '../../tests/browser/harness.mjs';
import { invokeOnHost } from '../../tests/browser/chat_page.mjs';

const ROUNDS = 300;

const h = await Harness.start();
try {
  const host = await h.host('bench');
  // The chat page without a session goes to the login page.
  await invokeOnHost(host, 'register', { login: 'bench', username: '', password: 'pw-bench-1' });
  await invokeOnHost(host, 'login', { login: 'bench', password: 'pw-bench-1' });
  const page = await h.open(host, 'messages.html');
  await page.waitForFunction(() => typeof displayMessages === 'function');
  const result = await page.evaluate((rounds) => {
    const bodies = [
      '<p><strong>Важно:</strong> встреча в <em>пятницу</em>, подробности <a href="https://example.org/plan" rel="noopener noreferrer">здесь</a></p>',
      '<p>Список дел:</p>\n<ul>\n<li>купить хлеб</li>\n<li>позвонить маме</li>\n<li><del>сдать отчёт</del></li>\n</ul>',
      '<p>Код: <code>git rebase -i HEAD~3</code> и потом <code>git push --force-with-lease</code></p>',
      '<p>Просто короткое сообщение</p>',
      '<blockquote>\n<p>цитата из письма</p>\n</blockquote>\n<p>что думаешь?</p>',
    ];
    const records = Array.from({ length: 1000 }, (_, i) => ({
      id: i + 1,
      message_group_id: 'mg-' + i,
      sender_login: i % 3 ? 'peer' : 'bench',
      message_text: bodies[i % bodies.length],
      decrypted_text: 'text ' + i,
      has_file: 0,
      display_time: String(1 + (i % 28)).padStart(2, '0') + '.03 ' + String(i % 24).padStart(2, '0') + ':' + String(i % 60).padStart(2, '0'),
      client_timestamp: new Date(Date.UTC(2026, 2, 1, 0, 0, i)).toISOString(),
      reply_to: i % 4 === 0 ? { sender: 'peer', name: 'Собеседник', text: 'что-то раньше ' + i, mgid: 'mg-' + (i - 1) } : undefined,
    }));
    currentUser = 'bench';
    currentContact = { login: 'peer', display_name: 'Собеседник' };
    document.getElementById('welcomeScreen').style.display = 'none';
    document.getElementById('rightPanel').style.display = 'flex';
    const box = document.getElementById('messageContainer');

    const runPage = () => {
      window.__lastRenderSig = null;
      window.__renderLimit = 60;
      displayMessages(records);
      return box.offsetHeight + box.scrollHeight;
    };
    const win = records.slice(-60);
    const runBare = () => {
      box.textContent = '';
      const frag = document.createDocumentFragment();
      for (const m of win) {
        const b = document.createElement('div');
        b.className = m.sender_login === 'bench' ? 'message message-sent' : 'message message-received';
        const t = document.createElement('div');
        t.className = 'message-text';
        t.innerHTML = m.message_text;
        const ts = document.createElement('div');
        ts.className = 'message-timestamp';
        ts.textContent = m.display_time;
        b.appendChild(t);
        b.appendChild(ts);
        frag.appendChild(b);
      }
      box.appendChild(frag);
      return box.offsetHeight + box.scrollHeight;
    };
    for (let i = 0; i < 30; i++) { runPage(); runBare(); }
    const pageT = [], bareT = [];
    for (let i = 0; i < rounds; i++) {
      let t = performance.now(); runPage(); pageT.push(performance.now() - t);
      t = performance.now(); runBare(); bareT.push(performance.now() - t);
    }
    const median = (a) => { const s = a.slice().sort((x, y) => x - y); return s[s.length >> 1]; };
    return { page: median(pageT), bare: median(bareT), drawn: (runPage(), box.querySelectorAll('.message').length) };
  }, ROUNDS);
  if (result.drawn !== 60) throw new Error(`drew ${result.drawn} bubbles, not 60`);
  console.log(`page_display_messages page ${result.page.toFixed(3)} ms bare ${result.bare.toFixed(3)} ms (median of ${ROUNDS})`);
  console.log(`ratio page_display_messages ${(result.page / result.bare).toFixed(2)} goal 3.00`);
} finally {
  await h.close();
}
