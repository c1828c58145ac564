// The round-video player in its mini circle: when a circle ends there, the next one takes its
// place, and the bar and a tap act on the one that plays; meanwhile its bubble keeps its circle,
// the header's buttons stay free, and scrolling back brings the circle home. Before that, the looks the style
// sheets give: bare circle bubbles, wide video bubbles, the upload marker, the chat-selection
// menu's stacking and the dark header's call buttons (screenshots in $ORVANTA_ARTIFACTS).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { run } from './harness.mjs';
import { chatPage } from './chat_page.mjs';

const artifacts = process.env.ORVANTA_ARTIFACTS || join(tmpdir(), 'orvanta-artifacts');
mkdirSync(artifacts, { recursive: true });

await run('circle mini player', async (h) => {
  const alice = await chatPage(h, 'alice');
  const page = alice.page;
  await page.bringToFront();
  // Two short circles (as the recorder makes them: WebM from a canvas) and a video, then enough
  // text below them that scrolling to the end takes the circles out of view.
  await page.evaluate(async () => {
    const clip = async (colour, ms) => {
      const c = document.createElement('canvas');
      c.width = 160;
      c.height = 160;
      const ctx = c.getContext('2d');
      const rec = new MediaRecorder(c.captureStream(25), { mimeType: 'video/webm' });
      const parts = [];
      rec.ondataavailable = (e) => parts.push(e.data);
      let n = 0;
      const timer = setInterval(() => { ctx.fillStyle = n++ % 2 ? colour : '#888'; ctx.fillRect(0, 0, 160, 160); }, 40);
      rec.start();
      await new Promise((r) => setTimeout(r, ms));
      await new Promise((r) => { rec.onstop = r; rec.stop(); });
      clearInterval(timer);
      return URL.createObjectURL(new Blob(parts, { type: 'video/webm' }));
    };
    const at = (i) => new Date(Date.now() - 60000 + i * 1000).toISOString();
    const media = (i, f) => ({ id: i, message_group_id: 'cm' + i, sender_login: currentUser, has_file: true,
                                message_text: '', display_time: '01.01 10:00', client_timestamp: at(i), file_info: f });
    const list = [
      media(1, { id: 1, type: 'video/webm', is_video: true, is_circle: true, duration_ms: 1500, local_url: await clip('#c33', 1500) }),
      Object.assign(media(2, { id: 2, type: 'video/webm', is_video: true, is_circle: true, duration_ms: 1500, local_url: await clip('#3c3', 1500) }), { sender_login: 'bob' }),
      media(3, { id: 3, name: 'v.webm', type: 'video/webm', is_video: true, size: 1000, local_url: await clip('#33c', 600) }),
    ];
    for (let i = 4; i < 40; i++) {
      list.push({ id: i, message_group_id: 't' + i, sender_login: 'bob', message_text: '<p>текст ' + i + '</p>',
                  display_time: '01.01 10:00', client_timestamp: at(i) });
    }
    // No chat is chosen: the chat panel is shown as opening one would.
    document.getElementById('welcomeScreen').style.display = 'none';
    document.getElementById('rightPanel').style.display = 'flex';
    window.__lastRenderSig = null;
    displayMessages(list);
  });

  // The bubbles' look: a circle's bubble is bare, a video's may be wider than a text's.
  const looks = await page.evaluate(() => [...document.querySelectorAll('#messageContainer .message')].slice(0, 3).map((m) => {
    const s = getComputedStyle(m);
    return [m.className.replace(/\s*message-(sent|received)\s*/, ' ').trim(), s.paddingTop, s.boxShadow, s.maxWidth];
  }));
  assert.deepEqual(looks, [
    ['message circle-msg', '0px', 'none', '240px'],
    ['message circle-msg', '0px', 'none', '240px'],
    ['message video-msg', '3px', looks[2][2], '82%'],
  ]);

  // The upload marker on the video's bubble, and the chat-selection menu as the sheet has it.
  const marks = await page.evaluate(() => {
    setUpState('cm3', 'up');
    const mark = document.querySelector('#messageContainer [data-mgid="cm3"] .msg-upstate');
    const spin = mark.querySelector('.up-spin');
    const menu = document.body.appendChild(document.createElement('div'));
    menu.className = 'chat-sel-menu';
    const z = getComputedStyle(menu).zIndex;
    menu.remove();
    return [getComputedStyle(mark).width, getComputedStyle(spin).width, getComputedStyle(spin).animationDuration, z];
  });
  assert.deepEqual(marks, ['26px', '16px', '0.8s', '9600']);
  await page.evaluate(() => {
    const box = document.getElementById('messageContainer');
    box.style.scrollBehavior = 'auto';
    box.querySelector('[data-mgid="cm3"]').scrollIntoView({ block: 'end' });
  });
  await page.screenshot({ path: join(artifacts, 'media-bubbles-light.png') });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  // In the dark, the header's call buttons take the theme's text colour.
  await page.waitForSelector('.chat-header .hdr-call-btn', { state: 'attached' });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.chat-header .hdr-call-btn')]
    .map((b) => getComputedStyle(b).color)), ['rgb(233, 235, 241)', 'rgb(233, 235, 241)']);
  // A received circle stays bare in the dark too.
  assert.deepEqual(await page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('#messageContainer .message-received.circle-msg'));
    return [s.backgroundColor, s.backgroundImage, s.boxShadow];
  }), ['rgba(0, 0, 0, 0)', 'none', 'none']);
  await page.screenshot({ path: join(artifacts, 'media-bubbles-dark.png') });
  await page.evaluate(() => { setUpState('cm3', 'clear'); document.documentElement.setAttribute('data-theme', 'light'); });

  await page.evaluate(() => {
    const box = document.getElementById('messageContainer');
    box.style.scrollBehavior = 'auto';
    box.scrollTop = 0;
    cpOpen(box.querySelector('.circle-wrap'));
  });
  await page.waitForFunction(() => cpState && cpState.idx === 0 && !cpState.mini && __cpCurrentVideo() &&
                                   !__cpCurrentVideo().paused);
  // Away from the circles: the playing one goes to the mini circle.
  await page.waitForFunction(() => {
    const box = document.getElementById('messageContainer');
    box.scrollTop = box.scrollHeight;
    box.dispatchEvent(new Event('scroll'));
    return cpState && cpState.mini;
  });
  // The first ends there; the second plays in its place.
  await page.waitForFunction(() => cpState && cpState.idx === 1 && cpState.mini && __cpCurrentVideo() &&
                                   __cpCurrentVideo().currentTime > 0.1, null, { timeout: 30000 });
  const state = await page.evaluate(() => {
    const mini = [...document.querySelectorAll('#cpMini video')];
    const wraps = [...document.querySelectorAll('#messageContainer .circle-wrap')];
    return {
      mini: mini.map((v) => v.dataset.fileId),
      current: __cpCurrentVideo().dataset.fileId,
      firstHome: !!wraps[0].querySelector('video'),
      firstPlaying: !!wraps[0].querySelector('video') && !wraps[0].querySelector('video').paused,
    };
  });
  assert.deepEqual(state, { mini: ['2'], current: '2', firstHome: true, firstPlaying: false });

  // A tap on the mini circle pauses the one that plays.
  await page.evaluate(() => cpToggle());
  assert.equal(await page.evaluate(() => document.querySelector('#cpMini video').paused), true);

  // While its video is in the mini circle, the bubble keeps its place and its circle; the mini
  // circle leaves the header's buttons free; scrolling back brings the video home. At both
  // widths, once in each theme.
  for (const [width, theme] of [[1280, 'light'], [768, 'dark']]) {
    await page.setViewportSize({ width, height: 720 });
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    // The narrow layout slides the chat list away.
    await page.waitForFunction((w) => w > 768 || document.getElementById('leftPanel').getBoundingClientRect().right <= 0, width);
    await page.waitForFunction(() => {
      const box = document.getElementById('messageContainer');
      box.scrollTop = box.scrollHeight;
      box.dispatchEvent(new Event('scroll'));
      return cpState && cpState.mini;
    });
    const away = await page.evaluate(() => {
      const wrap = document.querySelectorAll('#messageContainer .circle-wrap')[1];
      const covered = [...document.querySelectorAll('.chat-header button')].filter((b) => {
        const r = b.getBoundingClientRect();
        if (!r.width || !r.height || b.offsetParent === null) return false;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !hit || !b.contains(hit);
      }).map((b) => b.id || b.title || b.textContent.trim());
      return {
        bubble: [getComputedStyle(wrap).position, wrap.getBoundingClientRect().height >= 200,
                 wrap.closest('.message').getBoundingClientRect().height >= 200],
        covered,
        mini: document.getElementById('cpMini').getBoundingClientRect().top >=
              document.getElementById('messageContainer').getBoundingClientRect().top,
      };
    });
    await page.screenshot({ path: join(artifacts, `circle-mini-${theme}-${width}.png`) });
    assert.deepEqual(away, { bubble: ['static', true, true], covered: [], mini: true }, `${width} px`);
    await page.evaluate(() => {
      const box = document.getElementById('messageContainer');
      box.scrollTop = 0;
      box.dispatchEvent(new Event('scroll'));
    });
    assert.deepEqual(await page.evaluate(() => {
      const wrap = document.querySelectorAll('#messageContainer .circle-wrap')[1];
      return [cpState.mini, !!wrap.querySelector('video[data-file-id="2"]'),
              document.getElementById('cpMini').classList.contains('show'), !!document.querySelector('#cpMini video')];
    }), [false, true, false, false], `${width} px`);
  }
  await page.evaluate(() => { cpClose(); document.documentElement.setAttribute('data-theme', 'light'); });
  assert.deepEqual(alice.problems, []);
}, { fakeMedia: true });
