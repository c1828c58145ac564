// Drawing the chat list: updateContactsList for 200 chats with previews, unread counts, mutes and
// pins in the chat page, against a bare loop that builds the same 200 rows (avatar, name, time,
// preview, badge) with the same text nodes in the same list. Both end with a layout of the list.
// Prints
//   ratio page_contact_list_200 <page / bare> goal 3.00
import { Harness } from '../../tests/browser/harness.mjs';
import { invokeOnHost } from '../../tests/browser/chat_page.mjs';

const ROUNDS = 300;
const CHATS = 200;

const h = await Harness.start();
try {
  const host = await h.host('bench');
  // The chat page without a session goes to the login page.
  await invokeOnHost(host, 'register', { login: 'bench', username: '', password: 'pw-bench-1' });
  await invokeOnHost(host, 'login', { login: 'bench', password: 'pw-bench-1' });
  const page = await h.open(host, 'messages.html');
  await page.waitForFunction(() => typeof updateContactsList === 'function');
  const result = await page.evaluate(([rounds, n]) => {
    currentUser = 'bench';
    const avatar = 'data:image/svg+xml;utf8,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><circle cx="20" cy="20" r="20" fill="#8fa0ff"/></svg>');
    const list = Array.from({ length: n }, (_, i) => ({
      login: 'user' + i, username: 'user' + i, display_name: i % 3 ? 'Собеседник номер ' + i : '', user_id: i + 1,
      avatar: i % 4 ? avatar : null,
    }));
    const start = Date.UTC(2026, 2, 1, 8, 0, 0);
    const pins = [];
    list.forEach((c, i) => {
      CHATPREV[c.login] = { t: 'Последнее сообщение в чате ' + i + ', довольно длинное, чтобы обрезаться', ts: new Date(start + i * 3600000).toISOString(),
                            mine: i % 5 === 0, mg: 'mg-' + i };
      UNREAD[c.login] = i % 7 === 0 ? 0 : (i * 13) % 140;
      if (i % 11 === 0) MUTED[c.login] = true;
      if (i % 40 === 0) pins.push(c.login);
    });
    localStorage.setItem('orvanta_pinned_logins', JSON.stringify(pins));
    const box = document.getElementById('contactsList');

    const runPage = () => {
      updateContactsList(list);
      return box.offsetHeight + box.scrollHeight;
    };

    // The same rows, their order and their texts computed once, built plainly.
    updateContactsList(list);
    const rows = [...box.querySelectorAll('.contact-item')].map((r) => ({
      login: r.dataset.login,
      src: r.querySelector('img').getAttribute('src'),
      name: r.querySelector('.contact-name').textContent,
      time: r.querySelector('.ci-time')?.textContent || '',
      prev: r.querySelector('.ci-preview').textContent,
      badge: r.querySelector('.ci-badge')?.textContent || '',
    }));
    const span = (cls, text) => { const s = document.createElement('span'); s.className = cls; s.textContent = text; return s; };
    const runBare = () => {
      box.textContent = '';
      for (const r of rows) {
        const row = document.createElement('div');
        row.className = 'contact-item';
        row.setAttribute('data-login', r.login);
        const img = document.createElement('img');
        img.className = 'contact-avatar';
        img.src = r.src;
        row.appendChild(img);
        const info = document.createElement('div');
        info.className = 'contact-info';
        const top = document.createElement('div');
        top.className = 'ci-top';
        top.appendChild(span('contact-name', r.name));
        top.appendChild(span('ci-time', r.time));
        const bottom = document.createElement('div');
        bottom.className = 'ci-bottom';
        bottom.appendChild(span('ci-preview', r.prev));
        bottom.appendChild(span('ci-badge', r.badge));
        info.appendChild(top);
        info.appendChild(bottom);
        row.appendChild(info);
        box.appendChild(row);
      }
      return box.offsetHeight + box.scrollHeight;
    };
    for (let i = 0; i < 30; i++) { runPage(); runBare(); }
    const pageT = [], bareT = [];
    for (let i = 0; i < rounds; i++) {
      let t = performance.now(); runPage(); pageT.push(performance.now() - t);
      t = performance.now(); runBare(); bareT.push(performance.now() - t);
    }
    const median = (a) => { const s = a.slice().sort((x, y) => x - y); return s[s.length >> 1]; };
    runPage();
    return {
      page: median(pageT), bare: median(bareT),
      drawn: box.querySelectorAll('.contact-item').length,
      first: [...box.querySelectorAll('.contact-item')].slice(0, 3).map((r) => r.dataset.login),
      badges: box.querySelectorAll('.ci-badge.muted').length,
    };
  }, [ROUNDS, CHATS]);
  // The saved-messages row comes first, then the pinned chats, newest first.
  if (result.drawn !== CHATS + 1) throw new Error(`drew ${result.drawn} rows, not ${CHATS + 1}`);
  if (result.first.join() !== 'bench,user160,user120') throw new Error(`first rows ${result.first.join()}`);
  console.log(`page_contact_list_200 page ${result.page.toFixed(3)} ms bare ${result.bare.toFixed(3)} ms (median of ${ROUNDS})`);
  console.log(`ratio page_contact_list_200 ${(result.page / result.bare).toFixed(2)} goal 3.00`);
} finally {
  await h.close();
}
