// The login and chat pages in the light and dark themes, at 769 px (two panels) and 768 px (the
// narrow layout). Screenshots go to $ORVANTA_ARTIFACTS to be looked at; the checks here are about
// the layout and the theme, never pixel by pixel.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Harness } from './harness.mjs';

const artifacts = process.env.ORVANTA_ARTIFACTS || join(tmpdir(), 'orvanta-artifacts');
mkdirSync(artifacts, { recursive: true });

let h;
let alice;
before(async () => {
  h = await Harness.start();
  // Alice and Bob, each on a device of their own, with a short conversation.
  const bob = await h.host('bob');
  const bobPage = await h.open(bob, 'log_wind1.html');
  await bobPage.evaluate(async () => {
    await shellBridge.invoke('register', { login: 'bob', username: 'Bob', password: 'Bob-pw-1' });
    await shellBridge.invoke('login', { login: 'bob', password: 'Bob-pw-1' });
  });
  alice = await h.host('alice');
  const page = await h.open(alice, 'log_wind1.html');
  await page.evaluate(async () => {
    await shellBridge.invoke('register', { login: 'alice', username: 'Alice', password: 'Alice-pw-1' });
    await shellBridge.invoke('login', { login: 'alice', password: 'Alice-pw-1' });
    await shellBridge.invoke('add_contact', { login: 'bob' });
    for (const text of ['Привет! Как дела?', 'Вот **ссылка**: https://example.org']) {
      await shellBridge.invoke('chat_send_message', { receiverLogin: 'bob', text });
    }
  });
  await bobPage.evaluate(async () => {
    await shellBridge.invoke('add_contact', { login: 'alice' });
    await shellBridge.invoke('chat_send_message', { receiverLogin: 'alice', text: 'Отлично, спасибо! Длинное сообщение, чтобы пузырь занял несколько строк и было видно перенос.' });
  });
  await page.context().close();
  await bobPage.context().close();
});
after(async () => { if (h) await h.close(); });

async function openThemed(path, theme, width) {
  const context = await h.browser.newContext({ viewport: { width, height: 700 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  await page.goto(alice.url + 'log_wind1.html');
  await page.evaluate((t) => localStorage.setItem('orvanta_theme', t), theme);
  await page.goto(alice.url + path);
  return page;
}

const box = (page, sel) => page.locator(sel).boundingBox();
const bg = (page, sel) => page.$eval(sel, (e) => getComputedStyle(e).backgroundColor);

for (const theme of ['light', 'dark']) {
  for (const width of [769, 768]) {
    test(`login page, ${theme} setting, ${width} px`, async () => {
      const page = await openThemed('log_wind1.html', theme, width);
      // The login page is always light.
      assert.equal(await bg(page, 'body'), 'rgb(238, 240, 244)');
      const form = await box(page, '.login-box');
      assert.ok(form.width <= 360 && form.x > 0, JSON.stringify(form));
      await page.screenshot({ path: join(artifacts, `login-${theme}-${width}.png`) });
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });

    test(`chat page, ${theme}, ${width} px`, async () => {
      const page = await openThemed('messages.html', theme, width);
      await page.waitForLoadState('load');
      assert.equal(await page.getAttribute('html', 'data-theme'), theme);
      assert.equal(await bg(page, '#welcomeScreen'), theme === 'dark' ? 'rgb(14, 16, 21)' : 'rgb(238, 240, 244)');
      const narrow = width <= 768;
      const left = await box(page, '#leftPanel');
      if (narrow) {
        assert.ok(left.x + left.width <= 0, `the contact panel is moved out: ${JSON.stringify(left)}`);
        await page.screenshot({ path: join(artifacts, `chat-welcome-${theme}-${width}.png`) });
        // The back arrow brings the contact list over the chat.
        await page.evaluate(() => document.getElementById('leftPanel').classList.add('show'));
        await page.waitForFunction(() => document.getElementById('leftPanel').getBoundingClientRect().x === 0);
        assert.equal((await box(page, '#leftPanel')).width, width);
        await page.screenshot({ path: join(artifacts, `chat-contacts-${theme}-${width}.png`) });
        await page.evaluate(() => document.getElementById('leftPanel').classList.remove('show'));
        await page.waitForFunction(() => document.getElementById('leftPanel').getBoundingClientRect().right <= 0);
      } else {
        assert.deepEqual([left.x, left.width], [0, 300]);
        assert.equal(await page.isVisible('#backToContacts'), false);
      }

      // With the chat scripts in place the conversation opens; without them the panel is shown
      // as it is, so the layout can still be looked at.
      const scripted = await page.evaluate(() => typeof selectContact === 'function');
      if (scripted) {
        // Off screen in the narrow layout: the chat is opened as a click on its row would.
        await page.waitForSelector('.contact-item[data-login="bob"]', { state: 'attached' });
        await page.evaluate(() => selectContact('bob'));
        await page.waitForSelector('#messageContainer .message');
      } else {
        await page.evaluate(() => {
          document.getElementById('welcomeScreen').style.display = 'none';
          document.getElementById('rightPanel').style.display = 'flex';
        });
      }
      const right = await box(page, '#rightPanel');
      assert.equal(right.x + right.width, width);
      assert.equal(right.width, narrow ? width : width - 300);
      assert.equal(await page.isVisible('#backToContacts'), narrow);
      const composer = await box(page, '.input-panel');
      assert.ok(composer.y + composer.height <= 700 && composer.y > 500, JSON.stringify(composer));
      assert.equal(await bg(page, '.input-panel'), theme === 'dark' ? 'rgb(27, 31, 40)' : 'rgb(255, 255, 255)');
      await page.screenshot({ path: join(artifacts, `chat-${theme}-${width}.png`) });
      await page.context().close();
    });
  }
}

test('registration page lies on the brand gradient at both widths', async () => {
  for (const width of [769, 768]) {
    const page = await openThemed('reg_wind1.html', 'dark', width);
    assert.match(await page.$eval('body', (e) => getComputedStyle(e).backgroundImage),
                 /linear-gradient\(135deg, rgb\(102, 126, 234\), rgb\(118, 75, 162\)\)/);
    const form = await box(page, '.reg-box');
    assert.ok(form.width <= 400 && form.x > 0, JSON.stringify(form));
    await page.screenshot({ path: join(artifacts, `registration-${width}.png`), fullPage: true });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
