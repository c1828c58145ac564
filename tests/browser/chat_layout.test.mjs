// What a person can reach and read on the chat page, at 1280 and 768 px: every visible button of
// the chat-selection bar, the chat header and the composer takes its own click; the pin note
// keeps its height in a long chat; the chat search bar covers the whole header; what own bubbles
// carry (a quote's name, "Переслано от …", a round video's length, an own circle's forward head
// and quote) is readable on them; what goes with a video keeps a text bubble's margins; the
// safety-number dialog has the page's font, buttons and theme; the chat menu closes under the
// dialogs it opens and keeps the block item by the open chat. Screenshots go to
// $ORVANTA_ARTIFACTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Harness } from './harness.mjs';
import { invokeOnHost } from './chat_page.mjs';
import { pair } from './chat_pair.mjs';

const artifacts = process.env.ORVANTA_ARTIFACTS || join(tmpdir(), 'orvanta-artifacts');
mkdirSync(artifacts, { recursive: true });

let h;
let alice;
let bob;
const shot = (name) => alice.page.screenshot({ path: join(artifacts, `layout-${name}.png`) });

before(async () => {
  h = await Harness.start();
  [alice, bob] = await pair(h, 'alice', 'bob', { contextOptions: { viewport: { width: 1280, height: 720 } } });
  // A chat long enough to scroll, with a pinned message near its top, a reply and a forward of
  // alice's own.
  const first = await invokeOnHost(bob.host, 'chat_send_message', { receiverLogin: 'alice', text: 'закрепи меня, пожалуйста' });
  for (let i = 1; i <= 14; i++) {
    await invokeOnHost(i % 2 ? bob.host : alice.host, 'chat_send_message',
                       { receiverLogin: i % 2 ? 'alice' : 'bob', text: `сообщение ${i}` });
  }
  await invokeOnHost(alice.host, 'chat_send_message', {
    receiverLogin: 'bob', text: 'отвечаю',
    replyTo: { mgid: first.message_group_id, sender: 'bob', name: 'Боб Длинноимённый', text: 'закрепи меня, пожалуйста' },
  });
  await invokeOnHost(alice.host, 'chat_send_message', {
    receiverLogin: 'bob', text: 'пересылаю', forwardFrom: { sender: 'bob', name: 'Боб' },
  });
  await alice.page.evaluate(async () => {
    window.__lastRendered = null;
    await qt.loadMessages('bob');
  });
  await alice.page.waitForFunction(() => messages.length >= 17, null, { timeout: 60000 });
  await alice.page.evaluate((id) => togglePin(id), first.message_group_id);
  await alice.page.waitForSelector('.pin-event');
});
after(async () => { if (h) await h.close(); });

// unreachable lists the visible buttons inside `selector` whose centre is covered by something
// else, so that a click there would not reach them.
const unreachable = (sel) => alice.page.evaluate((s) => {
  const out = [];
  document.querySelectorAll(s).forEach((root) => {
    root.querySelectorAll('button').forEach((b) => {
      const r = b.getBoundingClientRect();
      const st = getComputedStyle(b);
      if (!r.width || !r.height || st.visibility === 'hidden' || b.offsetParent === null) return;
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const hit = document.elementFromPoint(x, y);
      if (!hit || !b.contains(hit)) {
        out.push(`${b.id || b.title || b.className || b.textContent.trim()} under ${hit ? (hit.id || hit.className || hit.tagName) : 'nothing'}`);
      }
    });
  });
  return out;
}, sel);

const buttonCount = (sel) => alice.page.evaluate((s) => [...document.querySelectorAll(`${s} button`)]
  .filter((b) => b.offsetParent !== null && b.getBoundingClientRect().width > 0).length, sel);

for (const width of [1280, 768]) {
  test(`every visible button takes its click at ${width} px`, async () => {
    const page = alice.page;
    await page.setViewportSize({ width, height: 720 });
    await page.evaluate(() => selectContact('bob'));
    await page.waitForFunction(() => !window.__loadInFlight && document.querySelector('#messageContainer .message'));

    // The chat-selection bar lies in the chat list; the narrow layout shows the list over the chat.
    if (width <= 768) await page.evaluate(() => document.getElementById('leftPanel').classList.add('show'));
    await page.waitForFunction(() => document.getElementById('leftPanel').getBoundingClientRect().x === 0);
    await page.evaluate(() => enterChatSelect('bob'));
    assert.equal(await buttonCount('#chatSelBar'), 5);
    await shot(`selection-${width}`);
    assert.deepEqual(await unreachable('#chatSelBar'), []);
    // "Ещё" opens its menu and "Отметить прочитанным" can be chosen.
    await page.click('#chatSelBar button[title="Ещё"]');
    await page.click('#chatSelMenu .csm-item:has-text("Отметить прочитанным")');
    assert.equal(await page.evaluate(() => chatSel.size), 0);
    // The toast of that action lies over the composer's corner until it goes.
    await page.waitForFunction(() => document.getElementById('toast').style.display === 'none', null, { timeout: 60000 });
    if (width <= 768) {
      await page.evaluate(() => document.getElementById('leftPanel').classList.remove('show'));
      await page.waitForFunction(() => document.getElementById('leftPanel').getBoundingClientRect().right <= 0);
    }

    assert.ok(await buttonCount('.chat-header') >= 4);
    assert.deepEqual(await unreachable('.chat-header'), []);
    assert.ok(await buttonCount('.input-panel') >= 3);
    assert.deepEqual(await unreachable('.input-panel'), []);
    // With text typed the send button shows in place of the microphone.
    await page.fill('#messageInput', 'черновик');
    await page.dispatchEvent('#messageInput', 'input');
    assert.deepEqual(await unreachable('.input-panel'), []);
    await shot(`chat-${width}`);
    await page.fill('#messageInput', '');
    await page.dispatchEvent('#messageInput', 'input');
  });
}

test('the pin note keeps its height once the chat scrolls', async () => {
  const page = alice.page;
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.evaluate(() => { document.getElementById('messageContainer').scrollTop = 0; });
  const note = await page.evaluate(() => {
    const box = document.getElementById('messageContainer');
    const e = document.querySelector('.pin-event');
    return { scrolls: box.scrollHeight > box.clientHeight, height: e.clientHeight, needs: e.scrollHeight, text: e.textContent };
  });
  await shot('pin-note');
  assert.ok(note.scrolls);
  assert.match(note.text, /закрепил\(а\) «закрепи меня/);
  assert.ok(note.height >= 16 && note.needs <= note.height, JSON.stringify(note));
});

for (const theme of ['light', 'dark']) {
  test(`the chat search bar covers the whole header, ${theme}`, async () => {
    const page = alice.page;
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.click('#btnChatSearch');
    await page.waitForSelector('#chatSearchBar.show');
    const cover = await page.evaluate(() => {
      const bar = document.getElementById('chatSearchBar').getBoundingClientRect();
      const head = document.querySelector('.chat-header').getBoundingClientRect();
      const at = (el) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !!hit && !!hit.closest('#chatSearchBar');
      };
      return {
        edges: [bar.top - head.top, head.bottom - bar.bottom, bar.left - head.left, head.right - bar.right].map(Math.round),
        covered: [at(document.getElementById('chatAvatar')), at(document.getElementById('chatStatus'))],
      };
    });
    await shot(`search-${theme}`);
    await page.click('#csClose');
    // The header's own bottom line may show under the bar's.
    assert.deepEqual(cover.edges.map((d) => d <= 1), [true, true, true, true], JSON.stringify(cover.edges));
    assert.deepEqual(cover.covered, [true, true]);
  });

  test(`texts on own bubbles are readable, ${theme}`, async () => {
    const page = alice.page;
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    const ratios = await page.evaluate(() => {
      // An own round video as the list draws it, in a bubble of its own and as a bare circle.
      const box = document.getElementById('messageContainer');
      for (const extra of ['', ' circle-msg']) {
        const b = document.createElement('div');
        b.className = 'message message-sent test-circle' + extra;
        b.appendChild(makeCircleEl({ file_info: { id: 'test', is_circle: true, duration_ms: 5000 } }));
        box.appendChild(b);
      }
      // A forwarded own circle that answers a message, as the list draws it.
      const fwd = __singleBubble({
        id: 'test-fwd', message_group_id: 'test-fwd', sender_login: currentUser, has_file: true, message_text: '',
        display_time: '10:00', file_info: { id: 'test-fwd', is_circle: true, duration_ms: 5000 },
        forward_from: { sender: 'bob', name: 'Боб' }, reply_to: { mgid: 'x', sender: 'bob', name: 'Боб', text: 'вопрос' },
      });
      fwd.classList.add('test-circle');
      box.appendChild(fwd);
      const rgba = (text) => {
        const m = /rgba?\(([^)]+)\)/.exec(text);
        if (!m) return null;
        const p = m[1].split(',').map(Number);
        return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
      };
      const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3]));
      const lum = (c) => {
        const l = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
      };
      // The worst contrast of an element's text over what lies under it: every colour of a
      // gradient counts, translucent layers and opacity are laid over them.
      const contrast = (el) => {
        const fg = rgba(getComputedStyle(el).color);
        let alpha = fg[3];
        const layers = [];
        let bases = null;
        for (let e = el; e && !bases; e = e.parentElement) {
          const st = getComputedStyle(e);
          alpha *= Number(st.opacity);
          const img = st.backgroundImage;
          const col = rgba(st.backgroundColor);
          if (col && col[3] >= 1) bases = [col];
          else if (img && img.indexOf('gradient') >= 0) bases = (img.match(/rgba?\([^)]+\)/g) || []).map(rgba);
          else if (col && col[3] > 0) layers.unshift(col);
        }
        bases = bases || [[255, 255, 255, 1]];
        return Math.min(...bases.map((b) => {
          let bg = b.slice(0, 3);
          layers.forEach((l) => { bg = over(l, bg); });
          const text = over([fg[0], fg[1], fg[2], alpha], bg);
          const [hi, lo] = [lum(text), lum(bg)].sort((x, y) => y - x);
          return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
        }));
      };
      const one = (sel) => { const e = document.querySelector(sel); return e ? contrast(e) : 'missing'; };
      const out = {
        quote: one('#messageContainer .message-sent .reply-quote .rq-name'),
        fwdLabel: one('#messageContainer .message-sent .fwd-head .fwd-label'),
        fwdName: one('#messageContainer .message-sent .fwd-head .fwd-name'),
        circle: one('.test-circle:not(.circle-msg) .circle-info'),
        bareCircle: one('.test-circle.circle-msg .circle-info'),
        circleFwdLabel: one('.test-circle.circle-msg .fwd-head .fwd-label'),
        circleFwdName: one('.test-circle.circle-msg .fwd-head .fwd-name'),
        circleQuote: one('.test-circle.circle-msg .reply-quote .rq-name'),
      };
      box.style.scrollBehavior = 'auto';
      box.scrollTop = box.scrollHeight;
      return out;
    });
    await shot(`own-bubbles-${theme}`);
    await page.evaluate(() => document.querySelectorAll('.test-circle').forEach((e) => e.remove()));
    for (const [what, ratio] of Object.entries(ratios)) assert.ok(ratio >= 4.5, `${what}: ${ratio}`);
  });
}

for (const theme of ['light', 'dark']) {
  test(`what goes with a video keeps a text bubble's margins, ${theme}`, async () => {
    const page = alice.page;
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    const gaps = await page.evaluate(() => {
      const box = document.getElementById('messageContainer');
      const out = {};
      for (const who of [currentUser, 'bob']) {
        const b = __singleBubble({
          id: 'test-video-' + who, message_group_id: 'test-video-' + who, sender_login: who, has_file: true,
          message_text: '<p>подпись к видео</p>', display_time: '10:00',
          file_info: { id: 'test-video', name: 'v.mp4', type: 'video/mp4', is_video: true, size: 1000, duration_ms: 5000 },
          forward_from: { sender: 'bob', name: 'Боб' }, reply_to: { mgid: 'x', sender: 'bob', name: 'Боб', text: 'вопрос' },
        });
        b.classList.add('test-video');
        b.querySelector('video').style.cssText = 'width: 320px; height: 180px;';
        box.appendChild(b);
        const edge = b.getBoundingClientRect();
        out[who === currentUser ? 'own' : 'theirs'] = ['.fwd-head', '.reply-quote', '.msg-caption', '.message-timestamp']
          .map((sel) => {
            const r = b.querySelector(sel).getBoundingClientRect();
            return [sel, Math.round(r.left - edge.left), Math.round(edge.right - r.right) >= 16];
          });
      }
      const text = box.querySelector('.message:not(.test-video):not(.circle-msg)');
      out.text = getComputedStyle(text).paddingLeft;
      box.style.scrollBehavior = 'auto';
      box.scrollTop = box.scrollHeight;
      return out;
    });
    await shot(`video-bubbles-${theme}`);
    await page.evaluate(() => document.querySelectorAll('.test-video').forEach((e) => e.remove()));
    assert.equal(gaps.text, '16px');
    const want = ['.fwd-head', '.reply-quote', '.msg-caption', '.message-timestamp'].map((sel) => [sel, 16, true]);
    assert.deepEqual(gaps.own, want);
    assert.deepEqual(gaps.theirs, want);
  });

  test(`the safety-number dialog has the page font, the page buttons and the theme's colours, ${theme}`, async () => {
    const page = alice.page;
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.evaluate(() => qt.viewSafetyNumber('bob'));
    await page.waitForFunction(() => document.getElementById('safetyModal')?.style.display === 'flex');
    const look = await page.evaluate(() => {
      const st = (id) => getComputedStyle(document.getElementById(id));
      const card = document.getElementById('safetyDigits').parentElement;
      const lum = (text) => {
        const c = /rgba?\(([^)]+)\)/.exec(text)[1].split(',').map(Number).slice(0, 3)
          .map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
      };
      return {
        font: getComputedStyle(card).fontFamily,
        page: getComputedStyle(document.body).fontFamily,
        buttons: ['safetyVerifyBtn', 'safetyMarkVerifiedBtn', 'safetyCloseBtn']
          .map((id) => [st(id).fontFamily === getComputedStyle(document.body).fontFamily, parseFloat(st(id).borderTopLeftRadius) >= 12,
                        st(id).borderTopStyle]),
        verify: st('safetyVerifyBtn').backgroundImage,
        // The card as the page's other dialogs have it; its parts dark on dark, light on light.
        card: getComputedStyle(card).backgroundColor,
        other: getComputedStyle(document.querySelector('#renameModal .modal-content')).backgroundColor,
        dark: ['safetyDigits', 'safetyScanCode', 'safetyPeerCode', 'safetyCloseBtn', 'safetyChange']
          .map((id) => [id, lum(st(id).backgroundColor) < 0.2, lum(st(id).color) > 0.4]),
        note: lum(getComputedStyle(card.querySelector('.safety-note') || card.querySelector('p')).color) > 0.2,
      };
    });
    await shot(`safety-${theme}`);
    await page.click('#safetyCloseBtn');
    assert.equal(look.font, look.page);
    assert.deepEqual(look.buttons, [[true, true, 'none'], [true, true, 'none'], [true, true, 'none']]);
    assert.match(look.verify, /linear-gradient/);
    assert.equal(look.card, look.other);
    const dark = theme === 'dark';
    assert.deepEqual(look.dark, look.dark.map(([id]) => [id, dark, dark]));
    assert.equal(look.note, dark);
  });
}

test('the chat menu: the dialogs it opens close it, the block item follows the open chat', async () => {
  const page = alice.page;
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  await page.evaluate(() => selectContact('bob'));
  await page.waitForFunction(() => !window.__loadInFlight && currentContact && currentContact.login === 'bob');
  const shown = {
    renameItem: () => document.getElementById('renameModal').classList.contains('active'),
    safetyItem: () => document.getElementById('safetyModal')?.style.display === 'flex',
  };
  for (const [item, open] of Object.entries(shown)) {
    await page.click('.chat-menu-btn');
    await page.click(`#${item}`);
    await page.waitForFunction(open);
    assert.equal(await page.evaluate(() => document.getElementById('chatMenu').classList.contains('show')), false, item);
    await shot(`menu-${item}`);
    await page.evaluate(() => {
      closeModal('renameModal');
      const s = document.getElementById('safetyModal');
      if (s) s.style.display = 'none';
    });
  }
  // Bob blocked, the saved messages opened and then Bob's chat again: the item is there and
  // offers to unblock.
  const item = await page.evaluate(async () => {
    const open = async (login) => {
      selectContact(login);
      while (window.__loadInFlight || !currentContact || currentContact.login !== login) await new Promise((r) => setTimeout(r, 20));
    };
    toggleBlock('bob');
    await open(currentUser);
    const saved = document.getElementById('blockItem').style.display;
    await open('bob');
    const el = document.getElementById('blockItem');
    const out = [saved, el.style.display, el.textContent.trim()];
    toggleBlock('bob');
    updateBlockItem();
    return out;
  });
  assert.deepEqual(item, ['none', '', 'Разблокировать']);
});

test('no page errors', () => {
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
});
