// The emoji picker and the inline emoji pictures. Emoji travel as ordinary characters; on the
// page they are drawn from one picture set so that they look the same whatever fonts exist.
var EMOJI = typeof ORVANTA_EMOJI === 'object' && ORVANTA_EMOJI ? ORVANTA_EMOJI : { groups: [], emoji: [], render: [] };
var EMOJI_RE = null;
var emojiPanelOpen = false;
var emojiActiveGroup = null;

var EMOJI_RECENT_KEY = 'orvanta_emoji_recent';
var EMOJI_RECENT_MAX = 40;
var EMOJI_SEARCH_MAX = 400;
var EMOJI_RECENT_ICON = '\uD83D\uDD58';

// File stem of a sequence: joined sequences keep every code point, others drop U+FE0F.
function emojiStem(seq) {
  var keepAll = seq.indexOf('\u200d') >= 0;
  var parts = [];
  for (var i = 0; i < seq.length; i++) {
    var cp = seq.codePointAt(i);
    if (cp > 0xffff) i++;
    if (!keepAll && cp === 0xfe0f) continue;
    parts.push(cp.toString(16));
  }
  return parts.join('-');
}

function emojiImg(seq) {
  var img = document.createElement('img');
  img.className = 'emoji';
  img.src = 'emoji/svg/' + emojiStem(seq) + '.svg';
  img.alt = seq;
  img.draggable = false;
  return img;
}

// One alternation in longest-first order: the first alternative that matches is the longest,
// so a family or a flag becomes one picture rather than several.
function buildEmojiRegex() {
  var list = EMOJI.render || [];
  if (!list.length) { EMOJI_RE = null; return; }
  var alts = new Array(list.length);
  for (var i = 0; i < list.length; i++) alts[i] = list[i].replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  EMOJI_RE = new RegExp(alts.join('|'), 'g');
}

function emojifyNode(root) {
  if (!EMOJI_RE || !root) return;
  var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, null);
  var nodes = [];
  for (var n = walker.nextNode(); n; n = walker.nextNode()) {
    var p = n.parentNode;
    var tag = p && p.nodeName;
    if (tag === 'CODE' || tag === 'PRE') continue;
    nodes.push(n);
  }
  for (var i = 0; i < nodes.length; i++) {
    var node = nodes[i];
    var text = node.nodeValue;
    EMOJI_RE.lastIndex = 0;
    var m = EMOJI_RE.exec(text);
    if (!m) continue;
    var frag = document.createDocumentFragment();
    var last = 0;
    while (m) {
      if (m.index > last) frag.appendChild(document.createTextNode(text.slice(last, m.index)));
      frag.appendChild(emojiImg(m[0]));
      last = m.index + m[0].length;
      m = EMOJI_RE.exec(text);
    }
    if (last < text.length) frag.appendChild(document.createTextNode(text.slice(last)));
    node.parentNode.replaceChild(frag, node);
  }
  EMOJI_RE.lastIndex = 0;
}

/* ---------- recent list ---------- */
function emojiGetRecent() {
  try {
    var list = JSON.parse(localStorage.getItem(EMOJI_RECENT_KEY) || '[]');
    if (!Array.isArray(list)) return [];
    return list.filter(function (x) { return typeof x === 'string' && x; });
  } catch (e) {
    return [];
  }
}

function emojiAddRecent(seq) {
  var list = emojiGetRecent().filter(function (x) { return x !== seq; });
  list.unshift(seq);
  list = list.slice(0, EMOJI_RECENT_MAX);
  try { localStorage.setItem(EMOJI_RECENT_KEY, JSON.stringify(list)); } catch (e) { /* full or denied */ }
  return list;
}

/* ---------- panel ---------- */
function emojiBuildTabs() {
  var row = document.getElementById('emojiTabs');
  if (!row) return;
  row.innerHTML = '';
  var tabs = [{ id: 'recent', name: 'Недавние', icon: EMOJI_RECENT_ICON }].concat(EMOJI.groups || []);
  tabs.forEach(function (g) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'emoji-tab';
    b.title = g.name;
    b.setAttribute('data-group', String(g.id));
    b.appendChild(emojiImg(g.icon));
    b.addEventListener('click', function (e) {
      e.stopPropagation();
      var field = document.getElementById('emojiSearch');
      if (field) field.value = '';
      emojiShowGroup(g.id);
    });
    row.appendChild(b);
  });
}

function __emojiMarkTab(id) {
  var row = document.getElementById('emojiTabs');
  if (!row) return;
  var tabs = row.querySelectorAll('.emoji-tab');
  for (var i = 0; i < tabs.length; i++) {
    tabs[i].classList.toggle('active', id !== null && tabs[i].getAttribute('data-group') === String(id));
  }
}

function __emojiMessage(text) {
  var grid = document.getElementById('emojiGrid');
  if (!grid) return;
  grid.innerHTML = '';
  var d = document.createElement('div');
  d.className = 'emoji-empty';
  d.textContent = text;
  grid.appendChild(d);
}

function emojiRenderCells(list) {
  var grid = document.getElementById('emojiGrid');
  if (!grid) return;
  if (!list.length) { __emojiMessage('Ничего не найдено'); return; }
  grid.innerHTML = '';
  var frag = document.createDocumentFragment();
  list.forEach(function (seq) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'emoji-cell';
    b.title = seq;
    b.appendChild(emojiImg(seq));
    b.addEventListener('click', function (e) { e.stopPropagation(); emojiInsert(seq); });
    frag.appendChild(b);
  });
  grid.appendChild(frag);
  grid.scrollTop = 0;
}

function emojiShowGroup(id) {
  emojiActiveGroup = id;
  __emojiMarkTab(id);
  if (id === 'recent') {
    var recent = emojiGetRecent();
    if (!recent.length) __emojiMessage('Тут появятся недавние');
    else emojiRenderCells(recent);
    return;
  }
  var list = [];
  var all = EMOJI.emoji || [];
  for (var i = 0; i < all.length; i++) if (all[i].g === id) list.push(all[i].e);
  emojiRenderCells(list);
}

function __emojiDefaultGroup() {
  if (emojiGetRecent().length) return 'recent';
  return EMOJI.groups && EMOJI.groups.length ? EMOJI.groups[0].id : 'recent';
}

function emojiRunSearch(query) {
  var q = String(query || '').trim().toLowerCase();
  if (!q) {
    emojiShowGroup(emojiActiveGroup !== null && emojiActiveGroup !== 'search' ? emojiActiveGroup : __emojiDefaultGroup());
    return;
  }
  emojiActiveGroup = 'search';
  __emojiMarkTab(null);
  var terms = q.split(/\s+/);
  var found = [];
  var all = EMOJI.emoji || [];
  for (var i = 0; i < all.length && found.length < EMOJI_SEARCH_MAX; i++) {
    var k = all[i].k || '';
    var ok = true;
    for (var t = 0; t < terms.length && ok; t++) ok = k.indexOf(terms[t]) >= 0;
    if (ok) found.push(all[i].e);
  }
  emojiRenderCells(found);
}

function toggleEmojiPanel() {
  var panel = document.getElementById('emojiPanel');
  emojiPanelOpen = !emojiPanelOpen;
  if (panel) panel.classList.toggle('show', emojiPanelOpen);
  if (!emojiPanelOpen) return;
  if (emojiActiveGroup === null || emojiActiveGroup === 'search') emojiShowGroup(__emojiDefaultGroup());
  var field = document.getElementById('emojiSearch');
  if (field) { field.value = ''; field.focus(); }
}

// Replaces the selection (or inserts at the caret) and leaves the caret after the whole sequence.
function emojiInsert(seq) {
  var input = document.getElementById('messageInput');
  if (input) {
    var v = input.value;
    var start = typeof input.selectionStart === 'number' ? input.selectionStart : v.length;
    var end = typeof input.selectionEnd === 'number' ? input.selectionEnd : start;
    input.value = v.slice(0, start) + seq + v.slice(end);
    var caret = start + seq.length;
    input.focus();
    input.setSelectionRange(caret, caret);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
  emojiAddRecent(seq);
}

function initEmoji() {
  if (!EMOJI.render || !EMOJI.render.length) return;
  buildEmojiRegex();
  emojiBuildTabs();
  var field = document.getElementById('emojiSearch');
  if (field) field.addEventListener('input', function () { emojiRunSearch(field.value); });
  document.addEventListener('click', function (e) {
    if (!emojiPanelOpen) return;
    var menu = document.getElementById('emojiMenu');
    if (menu && !menu.contains(e.target)) {
      emojiPanelOpen = false;
      var panel = document.getElementById('emojiPanel');
      if (panel) panel.classList.remove('show');
    }
  });
}
