// The chat page's skeleton, which every chat-page script finds by identifier: each one present
// exactly once, the regions in their order, the scripts in their load order, and the contact
// dialogs' guards. The scripts themselves are kept out so that only the markup is looked at.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Harness } from './harness.mjs';

let h;
let page;
before(async () => {
  h = await Harness.start();
  const host = await h.host('markup');
  const context = await h.browser.newContext();
  page = await context.newPage();
  await page.route(/\/(js|emoji)\/[^/]+\.js$/, (r) => r.fulfill({ contentType: 'text/javascript', body: '' }));
  await page.goto(host.url + 'messages.html');
});
after(async () => { if (h) await h.close(); });

const IDS = `leftPanel storiesMini storiesExpand storiesRow searchInput storyFileInput contactsList
  rightPanel backToContacts chatAvatar chatName chatStatus chatMenu renameItem safetyItem muteItem blockItem
  cpTopbar cpTbToggle cpTbName cpTbTrack cpTbFill cpTbSpeed cpTbClose
  voiceTopbar vtToggle vtName vtTrack vtFill vtSpeed
  messageContainer scrollToBottomBtn progressBar progressFill
  fileInput attachPanel attachBtn attachMenu emojiMenu emojiBtn emojiPanel emojiSearch emojiTabs
  emojiGrid messageInput micBtn sendBtn recordingBar recTime recHint recLock welcomeScreen
  fullscreenViewer fsTitleName fsTitleTime fsPrev fsNext fsStage fullscreenImage fullscreenVideo
  fsCenterBtn fsControls fsCur fsSeek fsDur cpMini circleRec crrTime crrCircle crrPreview crrRing
  crrCancel crrFlip crrFlash crrPause crrSend
  storyViewer svProgress svAvatar svName svClose svStage svNavL svNavR svCaption svCapText svCapMore
  svViewers svCmtInput svLike
  storyEditor seClose seTool_text seTool_draw seTool_adjust seStage seCells sePanel_text seTextRgb
  seTextBg seTextDel seAlign_left seAlign_center seAlign_right sePanel_draw seDrawSize
  sePanel_adjust seAdj_ex seAdj_co seAdj_sa seAdj_wa seAdj_sh seAdj_hi seAdj_sr seCap seCollageBtn
  sePub myStoriesView msList msClose storyCommentsModal scmList
  addContactModal contactLoginInput deleteConfirmModal deleteConfirmText renameModal renameInput
  toast`.split(/\s+/);

test('every identifier the scripts use is there once, and no identifier is doubled', async () => {
  const counts = await page.evaluate((ids) => ids.map((id) => document.querySelectorAll(`[id="${id}"]`).length), IDS);
  assert.deepEqual(IDS.filter((id, i) => counts[i] !== 1), []);
  const all = await page.$$eval('[id]', (els) => els.map((e) => e.id));
  assert.deepEqual(all.filter((id, i) => all.indexOf(id) !== i), []);
});

test('regions, overlays and scripts come in their order', async () => {
  assert.deepEqual(await page.$$eval('.chat-container > *', (els) => els.map((e) => e.id)),
                   ['leftPanel', 'rightPanel', 'welcomeScreen']);
  assert.deepEqual(await page.$$eval('#rightPanel > *', (els) => els.map((e) => e.id || e.className)),
                   ['chat-header', 'cpTopbar', 'voiceTopbar', 'messageContainer', 'scrollToBottomBtn',
                    'progressBar', 'input-area']);
  const overlays = ['fullscreenViewer', 'cpMini', 'circleRec', 'storyViewer', 'storyEditor', 'myStoriesView',
                    'storyCommentsModal', 'addContactModal', 'deleteConfirmModal', 'renameModal', 'toast'];
  const order = await page.evaluate((ids) => ids.map((id) => Array.prototype.indexOf.call(document.body.children,
                                                                                       document.getElementById(id))), overlays);
  assert.deepEqual([...order].sort((a, b) => a - b), order);
  assert.deepEqual(await page.$$eval('body > script[src]', (els) => els.map((e) => e.getAttribute('src'))), [
    'emoji/emoji-data.js', 'js/shared.js', 'js/state.js', 'js/controls.js', 'js/select.js', 'js/visuals.js', 'js/calls.js',
    'js/media.js', 'js/circles.js', 'js/stories.js', 'js/render.js', 'js/viewer.js', 'js/voice.js',
    'js/emoji.js', 'js/init.js']);
  assert.equal(await page.title(), 'Orvanta - Чат');
  // The page's own sheet first, then the shared one.
  assert.deepEqual(await page.$$eval('head > style, head > link[rel=stylesheet]', (els) => els.map((e) => e.tagName)),
                   ['STYLE', 'LINK']);
  assert.deepEqual(await page.$$eval('#chatMenu .chat-menu-item', (els) => els.map((e) => e.textContent.trim())),
                   ['Изменить имя', 'Защитные номера', 'Уведомления', 'Очистить чат', 'Заблокировать', 'Удалить чат']);
});

test('contact dialogs: empty login, no chat open, and names put in as text', async () => {
  // Stand-ins for the common functions and the facade, which the page's scripts provide.
  await page.evaluate(() => {
    window.__log = [];
    window.currentContact = null;
    window.showToast = (text, error) => window.__log.push(['toast', text, !!error]);
    window.openModal = (id) => document.getElementById(id).classList.add('active');
    window.closeModal = (id) => document.getElementById(id).classList.remove('active');
    window.qt = new Proxy({}, { get: (_, name) => (...args) => window.__log.push([name, ...args]) });
  });
  const log = () => page.evaluate(() => window.__log.splice(0));
  const active = (id) => page.$eval(`#${id}`, (e) => e.classList.contains('active'));

  await page.click('.left-btn.add');
  assert.ok(await active('addContactModal'));
  await page.fill('#contactLoginInput', '   ');
  await page.click('#addContactModal .modal-btn.primary');
  assert.deepEqual(await log(), [['toast', 'Введите логин', true]]);
  assert.ok(await active('addContactModal'));
  await page.fill('#contactLoginInput', ' bob ');
  await page.press('#contactLoginInput', 'Enter');
  assert.deepEqual(await log(), []);
  await page.click('#addContactModal .modal-btn.primary');
  assert.deepEqual(await log(), [['addContact', 'bob']]);
  assert.equal(await active('addContactModal'), false);
  await page.click('.left-btn.add');
  assert.equal(await page.inputValue('#contactLoginInput'), '');
  await page.click('#addContactModal .modal-btn.secondary');

  await page.evaluate(() => { renameContact(); deleteChat(); });
  assert.deepEqual(await log(), [['toast', 'Нет выбранного контакта', true], ['toast', 'Нет выбранного чата', true]]);
  assert.equal(await active('renameModal'), false);
  assert.equal(await active('deleteConfirmModal'), false);

  const name = '<img src=x onerror="window.__ran=1">';
  await page.evaluate((n) => { window.currentContact = { login: 'bob', display_name: n, username: 'Bob' }; }, name);
  await page.evaluate(() => deleteChat());
  assert.equal(await page.textContent('#deleteConfirmText'), `Вы уверены, что хотите удалить чат с ${name}?`);
  assert.equal(await page.$('#deleteConfirmText img'), null);
  await page.click('#deleteConfirmModal .modal-btn.delete');
  assert.deepEqual(await log(), [['deleteChat', 'bob']]);

  await page.evaluate(() => renameContact());
  assert.equal(await page.inputValue('#renameInput'), name);
  await page.fill('#renameInput', '  ');
  await page.click('#renameModal .modal-btn.primary');
  assert.equal(await active('renameModal'), false);
  await page.evaluate(() => renameContact());
  await page.fill('#renameInput', ' Бобби ');
  await page.click('#renameModal .modal-btn.primary');
  assert.deepEqual(await log(), [['renameContact', 'bob', 'Бобби']]);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test('the contact search filters rows by their lower-cased name', async () => {
  await page.evaluate(() => {
    const list = document.getElementById('contactsList');
    list.textContent = '';
    for (const n of ['Избранное', 'Боб', 'Алиса', 'bOBBY']) {
      const row = document.createElement('div');
      row.className = 'contact-item';
      const name = document.createElement('div');
      name.className = 'contact-name';
      name.textContent = n;
      row.appendChild(name);
      list.appendChild(row);
    }
  });
  const shown = () => page.$$eval('.contact-item', (els) => els.filter((e) => e.style.display !== 'none')
    .map((e) => e.textContent));
  await page.fill('#searchInput', 'БО');
  assert.deepEqual(await shown(), ['Боб']);
  await page.fill('#searchInput', 'bob');
  assert.deepEqual(await shown(), ['bOBBY']);
  await page.fill('#searchInput', 'ИЗБ');
  assert.deepEqual(await shown(), ['Избранное']);
  await page.fill('#searchInput', '');
  assert.equal((await shown()).length, 4);
});
