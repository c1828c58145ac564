// The message list: scrolling to the top of a long chat draws 40 more once per step, also when
// the chat holds deleted messages (a fully drawn chat is not drawn again on every scroll), and
// keeps the view still from wherever near the top it stood; new records without a group id are
// each shown once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';
import { chatPage } from './chat_page.mjs';

let h;
let alice;

before(async () => {
  h = await Harness.start();
  alice = await chatPage(h, 'alice');
});
after(async () => { if (h) await h.close(); });

test('145 messages with 5 deleted: 60, then 40 more per scroll to the top, then nothing', async () => {
  const page = alice.page;
  const deleted = ['h3', 'h50', 'h90', 'h120', 'h140'];
  await page.evaluate((gone) => {
    gone.forEach((id) => { MSGDEL[id] = true; });
    const list = Array.from({ length: 145 }, (_, i) => ({
      id: i + 1, message_group_id: 'h' + i, sender_login: i % 2 ? currentUser : 'bob',
      message_text: '<p>message ' + i + '</p>', display_time: '01.01 10:00',
      client_timestamp: new Date(Date.UTC(2026, 0, 1, 7, 0, i)).toISOString(),
    }));
    // No chat is chosen: the chat panel is shown as opening one would.
    document.getElementById('welcomeScreen').style.display = 'none';
    document.getElementById('rightPanel').style.display = 'flex';
    const box = document.getElementById('messageContainer');
    box.style.scrollBehavior = 'auto';
    window.__renderLimit = 60;
    window.__lastRenderSig = null;
    forceScroll = true;
    displayMessages(list);
  }, deleted);

  // One scroll to the top, handled at once: what is drawn, and where the bubble that was first
  // stands in the view before and after.
  const scrollTop = () => page.evaluate(() => {
    const box = document.getElementById('messageContainer');
    const offset = (el) => el.getBoundingClientRect().top - box.getBoundingClientRect().top;
    box.scrollTop = 0;
    const first = box.querySelector('.message');
    first.__mark = true;
    const at = offset(first);
    box.dispatchEvent(new Event('scroll'));
    const drawn = [...box.querySelectorAll('.message')];
    const same = drawn.find((e) => e.dataset.mgid === first.dataset.mgid);
    return {
      count: drawn.length, oldest: drawn[0].dataset.mgid, limit: window.__renderLimit,
      moved: Math.round(offset(same) - at) || 0, redrawn: !same.__mark,
    };
  });

  assert.equal(await page.locator('#messageContainer .message').count(), 60);
  const first = await scrollTop();
  assert.deepEqual(first, { count: 100, oldest: 'h41', limit: 100, moved: 0, redrawn: true });
  const second = await scrollTop();
  assert.deepEqual(second, { count: 140, oldest: 'h0', limit: 140, moved: 0, redrawn: true });
  // Everything that may be shown is drawn: further scrolls draw nothing and move nothing.
  for (let i = 0; i < 3; i++) {
    assert.deepEqual(await scrollTop(), { count: 140, oldest: 'h0', limit: 140, moved: 0, redrawn: false });
  }
  const shown = await page.evaluate(() => [...document.querySelectorAll('#messageContainer .message')].map((e) => e.dataset.mgid));
  for (const id of deleted) assert.ok(!shown.includes(id), `${id} is deleted`);
  assert.deepEqual(alice.problems, []);
});

test('drawing 40 older messages keeps the view still from wherever it stood near the top', async () => {
  const page = alice.page;
  const moves = [];
  for (const from of [0, 120, 230]) {
    moves.push(await page.evaluate((at) => {
      const list = Array.from({ length: 145 }, (_, i) => ({
        id: i + 1, message_group_id: 'k' + i, sender_login: i % 2 ? currentUser : 'bob',
        message_text: '<p>message ' + i + '</p>', display_time: '01.01 10:00',
        client_timestamp: new Date(Date.UTC(2026, 0, 1, 7, 0, i)).toISOString(),
      }));
      const box = document.getElementById('messageContainer');
      box.style.scrollBehavior = 'auto';
      window.__renderLimit = 60;
      window.__lastRenderSig = null;
      forceScroll = true;
      displayMessages(list);
      box.scrollTop = at;
      // The bubble at the top of the view, and where it stands.
      const offset = (el) => el.getBoundingClientRect().top - box.getBoundingClientRect().top;
      const top = [...box.querySelectorAll('.message')].find((e) => offset(e) + e.offsetHeight > 0);
      const was = [top.dataset.mgid, offset(top)];
      box.dispatchEvent(new Event('scroll'));
      const now = box.querySelector(`[data-mgid="${was[0]}"]`);
      // Still within the rounding of whole-pixel scroll heights.
      return [at, box.querySelectorAll('.message').length, Math.abs(offset(now) - was[1]) < 1];
    }, from));
  }
  assert.deepEqual(moves, [[0, 100, true], [120, 100, true], [230, 100, true]]);
  assert.deepEqual(alice.problems, []);
});

test('new records without a group id are told apart by their id', async () => {
  const page = alice.page;
  const rec = (id) => ({ id, sender_login: 'bob', message_text: `<p>без группы ${id}</p>`, display_time: '01.01 10:00',
                         client_timestamp: new Date(Date.UTC(2026, 0, 2, 7, 0, id % 60)).toISOString() });
  await page.route('**/__shell/invoke', (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd !== 'fetch_new_messages') return route.continue();
    return route.fulfill({ contentType: 'application/json',
                           body: JSON.stringify({ ok: true, value: { messages: [rec(900), rec(901), rec(902)], controls: [] } }) });
  });
  const texts = await page.evaluate(async (first) => {
    currentContact = { login: 'bob', display_name: 'bob' };
    window.__lastRenderSig = null;
    displayMessages([first]);
    await pullNewMessages();
    await pullNewMessages();
    const shown = [...document.querySelectorAll('#messageContainer .message-text')].map((e) => e.textContent);
    currentContact = null;
    return shown;
  }, rec(900));
  await page.unroute('**/__shell/invoke');
  assert.deepEqual(texts, ['без группы 900', 'без группы 901', 'без группы 902']);
});
