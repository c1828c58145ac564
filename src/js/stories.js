// Stories and the story editor, then the chat page's common functions: the toast,
// dialogs, menus, the scroll-down button, the contact list and the opening of a chat.

/* ---------- stories: feed, row, viewer and the own list ---------- */
var storiesFeed = [];
var myUserId = null;
var currentUserAvatar = null;
var currentUserName = '';   // the user's own shown name, from the settings record
var sv = null;
window.__myStoryItems = [];

var STORY_CSS =
  '.sv-progress .sv-pbar{flex:1;height:3px;background:rgba(255,255,255,.3);border-radius:2px;overflow:hidden}' +
  '.sv-progress .sv-pbar i{display:block;height:100%;width:0;background:#fff}' +
  '.sv-stage .sv-overlay{position:absolute;left:0;top:0;width:100%;height:100%;object-fit:contain;pointer-events:none;z-index:1}' +
  '.sv-nav{pointer-events:none}' +
  '.sv-caption.more .sv-cap-more{display:inline}' +
  '.story-viewer.mine .sv-foot{display:none}' +
  '.story-viewer.mine .sv-viewers{display:block}' +
  '.stories-mini .sm-av{position:relative;object-fit:cover;display:block}' +
  '.ms-row{display:flex;align-items:center;gap:12px;background:#fff;border-radius:14px;padding:10px;margin-bottom:8px;cursor:pointer}' +
  '.ms-thumb{width:46px;height:60px;border-radius:10px;background:#e7e7ef;display:flex;align-items:center;justify-content:center;font-size:20px;overflow:hidden;flex-shrink:0}' +
  '.ms-thumb-media{width:100%;height:100%;object-fit:cover;display:block}' +
  '.ms-info{flex:1;min-width:0}' +
  '.ms-date{font-size:12px;color:#9a9aa8}' +
  '.ms-stats{font-size:14px;color:#2a2a38;margin-top:4px;white-space:pre}' +
  '.ms-cmt-btn{background:none;border:none;color:#6c5ce7;cursor:pointer;padding:4px;display:flex}' +
  '.ms-cmt-btn svg{width:22px;height:22px}' +
  '.ms-empty{color:#8a8a99;text-align:center;padding:40px 20px}' +
  '[data-theme="dark"] .my-stories-view{background:#101018}' +
  '[data-theme="dark"] .ms-head,[data-theme="dark"] .ms-row{background:#1b1b26}' +
  '[data-theme="dark"] .ms-name,[data-theme="dark"] .ms-stats{color:#e6e6f0}' +
  '.scm-item{padding:8px 4px;border-bottom:1px solid rgba(0,0,0,.06)}' +
  '.scm-login{font-weight:bold;font-size:13px}' +
  '.scm-text{font-size:14px;white-space:pre-wrap;word-break:break-word}' +
  '.scm-empty{text-align:center;opacity:.6;padding:16px}';

addStyle('storyStyle', STORY_CSS);

function __sid(id) { return document.getElementById(id); }

function defaultAvatar() {
  return 'data:image/svg+xml;utf8,' + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="60" height="60" viewBox="0 0 60 60">' +
    '<rect width="60" height="60" fill="#d9d9e6"/>' +
    '<text x="30" y="38" font-size="26" text-anchor="middle" fill="#8a8aa0">👤</text></svg>');
}

function __isImageDataUrl(v) { return typeof v === 'string' && v.indexOf('data:image/') === 0; }

function avatarForLogin(login) {
  var c = contacts[login];
  return c && __isImageDataUrl(c.avatar) ? c.avatar : defaultAvatar();
}

function nameForLogin(login) {
  var c = contacts[login];
  return String((c && (c.display_name || c.username)) || login || '');
}

function __ownAvatar() { return currentUserAvatar || defaultAvatar(); }

/* ---------- feed ---------- */
function __ownGroup() {
  for (var i = 0; i < storiesFeed.length; i++) if (storiesFeed[i] && storiesFeed[i].is_me) return storiesFeed[i];
  return null;
}
function __otherGroups() { return storiesFeed.filter(function (g) { return g && !g.is_me; }); }
function __groupItems(g) { return g && Array.isArray(g.items) ? g.items : []; }
function __hasOwnStories() { return __groupItems(__ownGroup()).length > 0; }

function loadStories() {
  var first = Promise.resolve();
  if (!currentUserAvatar) {
    first = __invoke('settings_init', {}).then(function (r) {
      if (r && typeof r.username === 'string' && r.username) currentUserName = r.username;
      var a = r && r.avatar;
      if (typeof a === 'string' && a && /^[A-Za-z0-9+/=]+$/.test(a)) currentUserAvatar = 'data:image/jpeg;base64,' + a;
    }, function () {});
  }
  return first.then(function () { return __invoke('get_stories_feed', {}); }).then(function (r) {
    storiesFeed = r && Array.isArray(r.feed) ? r.feed.filter(function (g) { return g && typeof g === 'object'; }) : [];
    if (r && r.me !== undefined) myUserId = r.me;
    renderStoriesRow();
  }).catch(function () { /* the row stays as it was */ });
}

function __storyCell(src, name, items, own) {
  var cell = document.createElement('div');
  cell.className = 'story-cell';
  var ring = document.createElement('div');
  ring.className = 'story-ring';
  var wrap = document.createElement('div');
  wrap.className = 'story-av-wrap';
  var img = document.createElement('img');
  img.alt = '';
  img.src = src;
  wrap.appendChild(img);
  ring.appendChild(wrap);
  if (items) applyRing(ring, items);
  if (own) {
    var badge = document.createElement('div');
    badge.className = 'story-add-badge';
    badge.textContent = '+';
    ring.appendChild(badge);
  }
  var label = document.createElement('div');
  label.className = 'story-name';
  label.textContent = name;
  cell.appendChild(ring);
  cell.appendChild(label);
  return cell;
}

function renderStoriesRow() {
  var row = __sid('storiesRow');
  if (row) {
    row.textContent = '';
    var own = __ownGroup();
    row.appendChild(__storyCell(__ownAvatar(), 'Вы', own ? __groupItems(own) : null, true));
    __otherGroups().forEach(function (g) {
      row.appendChild(__storyCell(avatarForLogin(g.author_login), nameForLogin(g.author_login), __groupItems(g), false));
    });
  }
  renderStoriesMini();
}

function renderStoriesMini() {
  var box = __sid('storiesMini');
  if (!box) return;
  box.textContent = '';
  var list = [];
  var own = __ownGroup();
  if (__hasOwnStories()) list.push({ src: __ownAvatar(), unseen: Number(own.unseen) > 0 });
  __otherGroups().slice(0, 3).forEach(function (g) {
    list.push({ src: avatarForLogin(g.author_login), unseen: Number(g.unseen) > 0 });
  });
  if (!list.length) list.push({ src: __ownAvatar(), unseen: false });
  list.forEach(function (a, i) {
    var img = document.createElement('img');
    img.className = 'sm-av' + (a.unseen ? ' unseen' : '');
    img.alt = '';
    img.src = a.src;
    img.style.marginLeft = i ? '-12px' : '0';
    img.style.zIndex = String(10 - i);
    box.appendChild(img);
  });
}

function toggleStoriesExpand(force) {
  var el = __sid('storiesExpand');
  if (!el) return;
  var open = force === undefined ? !el.classList.contains('open') : !!force;
  el.classList.toggle('open', open);
  if (open) {
    var list = __sid('contactsList');
    if (list) list.scrollTop = 0;
  }
}

function pickStoryMedia() {
  var input = __sid('storyFileInput');
  if (!input) return;
  input.value = '';
  input.click();
}

function __chatsSelected() {
  try {
    if (typeof chatSel === 'undefined' || !chatSel) return false;
    if (typeof chatSel.size === 'number') return chatSel.size > 0;
    if (typeof chatSel.length === 'number') return chatSel.length > 0;
    if (chatSel.set && typeof chatSel.set.size === 'number') return chatSel.set.size > 0;
    return !!chatSel.active;
  } catch (e) {
    return false;
  }
}

// The row's own listeners, the mini stack's click and the pull gesture of the contact list.
(function () {
  var mini = __sid('storiesMini');
  if (mini) mini.addEventListener('click', function () { toggleStoriesExpand(); });

  var row = __sid('storiesRow');
  if (row) {
    var holdTimer = null;
    var justHeld = false;
    var cancelHold = function () { clearTimeout(holdTimer); holdTimer = null; };
    row.addEventListener('pointerdown', function (e) {
      var cell = e.target.closest ? e.target.closest('.story-cell') : null;
      justHeld = false;
      cancelHold();
      if (!cell || cell !== row.firstElementChild) return;
      holdTimer = setTimeout(function () {
        holdTimer = null;
        justHeld = true;
        openMyStories();
      }, 550);
    });
    row.addEventListener('pointerup', cancelHold);
    row.addEventListener('pointercancel', cancelHold);
    row.addEventListener('pointerleave', cancelHold);
    row.addEventListener('click', function (e) {
      var cell = e.target.closest ? e.target.closest('.story-cell') : null;
      if (!cell) return;
      var k = Array.prototype.indexOf.call(row.children, cell);
      if (k === 0) {
        if (justHeld) { justHeld = false; return; }
        var onBadge = e.target.closest && e.target.closest('.story-add-badge');
        if (__hasOwnStories() && !onBadge) openStoryViewer(myUserId);
        else pickStoryMedia();
        return;
      }
      var g = __otherGroups()[k - 1];
      if (g) openStoryViewer(g.author_user_id);
    });
  }

  var list = __sid('contactsList');
  if (list) {
    var track = null;
    list.addEventListener('pointerdown', function (e) {
      track = list.scrollTop <= 0 ? { x: e.clientX, y: e.clientY } : null;
    });
    list.addEventListener('pointermove', function (e) {
      if (!track) return;
      if (window.__chatSwipeActive || __chatsSelected()) { track = null; return; }
      var dx = Math.abs(e.clientX - track.x);
      var dy = e.clientY - track.y;
      if (dx > 12 && dx >= Math.abs(dy)) { track = null; return; }
      if (Math.abs(dy) < 56 || Math.abs(dy) < 2 * dx) return;
      var open = __sid('storiesExpand') && __sid('storiesExpand').classList.contains('open');
      if (dy > 45 && !open) toggleStoriesExpand(true);
      else if (dy < -45 && open) toggleStoriesExpand(false);
      track = null;
    });
    var stop = function () { track = null; };
    list.addEventListener('pointerup', stop);
    list.addEventListener('pointercancel', stop);
  }
})();

/* ---------- viewer ---------- */
// Only overlays the editor itself could have made are applied: its filter grammar, a base64
// PNG layer; the caption is text.
var STORY_FILTER_RE = /^brightness\(\d{1,2}\.\d{3}\) contrast\(\d{1,2}\.\d{3}\) saturate\(\d{1,2}\.\d{3}\)( sepia\(\d\.\d{3}\)| hue-rotate\(-?\d{1,4}deg\))?$/;
var STORY_B64_RE = /^[A-Za-z0-9+/]+={0,2}$/;

function storyOverlayOf(item) {
  var ov = item && item.overlay;
  var out = { filter: '', layer: '', caption: '' };
  if (!ov || typeof ov !== 'object') return out;
  if (typeof ov.filter === 'string' && STORY_FILTER_RE.test(ov.filter)) out.filter = ov.filter;
  if (typeof ov.layer === 'string' && ov.layer.length % 4 === 0 && STORY_B64_RE.test(ov.layer)) out.layer = ov.layer;
  if (typeof ov.caption === 'string') out.caption = ov.caption;
  return out;
}

// The media of a story item; s, the viewer's state, names the author of another user's story.
function __svPrepare(fileId, s) {
  if (typeof prepareVideo !== 'function') return Promise.reject(new Error('no media'));
  var owner = s && !s.mine ? { storyAuthor: Number(s.authorId) } : null;
  try { return Promise.resolve(prepareVideo(fileId, owner)); } catch (e) { return Promise.reject(e); }
}

function __svStopTimers(s) {
  if (!s) return;
  clearTimeout(s.advTimer);
  s.advTimer = null;
  if (s.raf) cancelAnimationFrame(s.raf);
  s.raf = 0;
}

function __svFill(i) {
  var bars = __sid('svProgress').querySelectorAll('.sv-pbar i');
  return bars[i] || null;
}

function __svRun(s) {
  var tok = s.token;
  var remain = Math.max(0, (s.dur || 5000) - s.elapsed);
  s.advTimer = setTimeout(function () {
    if (sv === s && s.token === tok && !s.paused) svAuto();
  }, remain);
  var fill = __svFill(s.idx);
  var frame = function () {
    if (sv !== s || s.token !== tok || s.paused) return;
    var f = Math.min(1, (s.elapsed + Date.now() - s.runStart) / (s.dur || 5000));
    if (fill) fill.style.width = (f * 100) + '%';
    s.raf = f < 1 ? requestAnimationFrame(frame) : 0;
  };
  s.raf = requestAnimationFrame(frame);
}

function svStartTimer(s, dur) {
  __svStopTimers(s);
  s.dur = dur;
  s.elapsed = 0;
  s.runStart = Date.now();
  if (!s.paused) __svRun(s);
}

function __svAuthorGroup(id) {
  for (var i = 0; i < storiesFeed.length; i++) if (storiesFeed[i] && storiesFeed[i].author_user_id === id) return storiesFeed[i];
  return null;
}

// The nearest other author with stories before (-1) or after (1) this one in the feed order.
function __svHop(s, dir) {
  if (!s.feedOrder || s.authorPos < 0) return null;
  for (var p = s.authorPos + dir; p >= 0 && p < s.feedOrder.length; p += dir) {
    var g = __svAuthorGroup(s.feedOrder[p]);
    if (g && !g.is_me && g.author_user_id !== myUserId && __groupItems(g).length) return g;
  }
  return null;
}

function openStoryViewer(authorUserId, startItemId, opts) {
  opts = opts || {};
  var myMode = !!opts.myMode;
  var asked = Array.isArray(opts.items) ? Promise.resolve({ items: opts.items })
    : __invoke('open_story', { authorUserId: Number(authorUserId) });
  return asked.then(function (r) {
    var items = r && Array.isArray(r.items) ? r.items.filter(function (it) { return it && typeof it === 'object'; }) : [];
    if (!items.length) { showToast('Нет активных историй', true); return; }
    if (sv) svClose();
    var start = -1;
    if (startItemId !== undefined && startItemId !== null) {
      for (var i = 0; i < items.length; i++) if (items[i].item_id === startItemId) { start = i; break; }
    }
    if (start < 0 && opts.atLast) start = items.length - 1;
    if (start < 0) {
      start = 0;
      if (!myMode && (startItemId === undefined || startItemId === null)) {
        for (var j = 0; j < items.length; j++) if (!items[j].seen) { start = j; break; }
      }
    }
    var mine = myMode || !!items[0].is_author;
    var feedOrder = myMode ? null : storiesFeed.map(function (g) { return g.author_user_id; });
    sv = {
      items: items, idx: -1, paused: false, authorId: authorUserId, mine: mine, myMode: myMode,
      seq: myMode || !!items[start].seen, feedOrder: feedOrder,
      authorPos: feedOrder ? feedOrder.indexOf(authorUserId) : -1,
      media: null, dur: 5000, elapsed: 0, runStart: 0, raf: 0, advTimer: null, viewTimer: null,
      wasUnseen: false, token: 0
    };
    var viewer = __sid('storyViewer');
    viewer.classList.add('active');
    viewer.classList.toggle('mine', mine);
    var g = __svAuthorGroup(authorUserId);
    __sid('svName').textContent = mine ? 'Ваша история' : nameForLogin(g ? g.author_login : '');
    __sid('svAvatar').src = mine ? __ownAvatar() : avatarForLogin(g ? g.author_login : '');
    var bars = __sid('svProgress');
    bars.textContent = '';
    items.forEach(function () {
      var bar = document.createElement('div');
      bar.className = 'sv-pbar';
      bar.appendChild(document.createElement('i'));
      bars.appendChild(bar);
    });
    svShow(start);
  }, function (e) {
    showToast('Не удалось открыть: ' + __errorText(e), true);
  });
}

function __svClearStage() {
  var stage = __sid('svStage');
  var old = stage.querySelectorAll('.sv-media, .sv-overlay');
  for (var i = 0; i < old.length; i++) {
    if (old[i].tagName === 'VIDEO') { try { old[i].pause(); } catch (e) { /* gone */ } }
    old[i].remove();
  }
}

function __svMarkSeen(s, it) {
  it.seen = true;
  var g = __svAuthorGroup(s.authorId);
  if (!g) return;
  __groupItems(g).forEach(function (x) { if (x && x.item_id === it.item_id) x.seen = true; });
  g.unseen = __groupItems(g).filter(function (x) { return x && !x.seen; }).length;
  renderStoriesRow();
}

function svShow(i) {
  var s = sv;
  if (!s) return;
  if (i < 0) {
    var prev = s.myMode ? null : __svHop(s, -1);
    if (prev) { svClose(); openStoryViewer(prev.author_user_id, null, { atLast: true }); return; }
    i = 0;
  }
  if (i >= s.items.length) {
    if (s.myMode) { svClose(); openMyStories(); return; }
    var next = __svHop(s, 1);
    svClose();
    if (next) openStoryViewer(next.author_user_id);
    return;
  }
  s.idx = i;
  s.token++;
  var tok = s.token;
  var it = s.items[i];
  s.wasUnseen = !it.seen;
  clearTimeout(s.viewTimer);
  s.viewTimer = null;
  for (var k = 0; k < s.items.length; k++) {
    var f = __svFill(k);
    if (f) f.style.width = k < i ? '100%' : '0%';
  }
  __sid('svLike').classList.toggle('liked', !!it.liked);
  __sid('svViewers').textContent = '👁 ' + (Number(it.views) || 0);
  __svClearStage();
  s.media = null;
  var isVideo = it.media_type === 'video';
  var dur = isVideo ? (Number(it.duration_ms) || 5000) : 5000;
  var ov = storyOverlayOf(it);
  __svPrepare(it.file_id, s).then(function (url) {
    if (sv !== s || s.token !== tok) return;
    var stage = __sid('svStage');
    var el;
    if (isVideo) {
      el = document.createElement('video');
      el.autoplay = true;
      el.playsInline = true;
      el.addEventListener('loadedmetadata', function () {
        if (sv !== s || s.token !== tok) return;
        if (isFinite(el.duration) && el.duration > 0) svStartTimer(s, Math.round(el.duration * 1000));
      });
      el.addEventListener('ended', function () { if (sv === s && s.media === el && !s.paused) svAuto(); });
      if (ov.filter) el.style.filter = ov.filter;
    } else {
      el = document.createElement('img');
      el.alt = '';
    }
    el.className = 'sv-media';
    el.src = String(url);
    stage.insertBefore(el, stage.firstChild);
    s.media = el;
    if (s.paused && isVideo) el.pause();
    if (ov.layer) {
      var layer = document.createElement('img');
      layer.className = 'sv-overlay';
      layer.alt = '';
      layer.src = 'data:image/png;base64,' + ov.layer;
      stage.insertBefore(layer, __sid('svNavL'));
    }
    var nx = s.items[i + 1];
    if (nx) __svPrepare(nx.file_id, s).catch(function () {});
  }).catch(function () {
    if (sv === s && s.token === tok) showToast('Медиа не загрузилось', true);
  });
  var cap = __sid('svCaption');
  cap.classList.remove('more', 'expanded');
  if (ov.caption) {
    __sid('svCapText').textContent = ov.caption;
    cap.classList.add('show');
    __sid('svCapMore').style.display = 'none';
    requestAnimationFrame(function () {
      if (sv !== s || s.token !== tok) return;
      var t = __sid('svCapText');
      var clamped = t.scrollHeight - t.clientHeight > 2;
      cap.classList.toggle('more', clamped);
      __sid('svCapMore').style.display = clamped ? 'inline' : 'none';
    });
  } else {
    cap.classList.remove('show');
  }
  svStartTimer(s, dur);
  if (!s.myMode) {
    s.viewTimer = setTimeout(function () {
      if (sv !== s || s.token !== tok) return;
      s.viewTimer = null;
      __invoke('story_view', { itemId: it.item_id }).catch(function () {});
      __svMarkSeen(s, it);
    }, 550);
  }
}

function svAuto() {
  var s = sv;
  if (!s) return;
  var i = s.idx;
  if (!s.seq && s.wasUnseen) {
    for (var j = i + 1; j < s.items.length; j++) if (!s.items[j].seen) { svShow(j); return; }
  }
  svShow(i + 1);
}

function svNext() {
  if (!sv) return;
  sv.seq = true;
  svShow(sv.idx + 1);
}

function svPause(on) {
  var s = sv;
  if (!s) return;
  var v = s.media && s.media.tagName === 'VIDEO' ? s.media : null;
  if (on) {
    if (s.paused) return;
    s.paused = true;
    if (v) v.pause();
    s.elapsed += Date.now() - s.runStart;
    __svStopTimers(s);
  } else {
    if (!s.paused) return;
    s.paused = false;
    if (v) { var p = v.play(); if (p && p.catch) p.catch(function () {}); }
    s.runStart = Date.now();
    __svRun(s);
  }
}

function svBack() {
  var s = sv;
  if (!s) return;
  var it = s.items[s.idx];
  var played = s.elapsed + (s.paused ? 0 : Date.now() - s.runStart);
  if (it && it.media_type === 'video' && played > 1200 && s.dur > 3000) {
    if (s.media && s.media.tagName === 'VIDEO') { try { s.media.currentTime = 0; } catch (e) { /* not loaded */ } }
    svStartTimer(s, s.dur);
    return;
  }
  s.seq = true;
  svShow(s.idx - 1);
}

function svClose() {
  var s = sv;
  if (s) {
    __svStopTimers(s);
    clearTimeout(s.viewTimer);
  }
  __svClearStage();
  var viewer = __sid('storyViewer');
  if (viewer) viewer.classList.remove('active', 'mine');
  sv = null;
}

(function () {
  var stage = __sid('svStage');
  if (stage) {
    var g = null;
    stage.addEventListener('pointerdown', function (e) {
      if (e.target.closest && e.target.closest('#svCaption, #svViewers')) { g = null; return; }
      g = { x: e.clientX, moved: false, held: false, timer: null };
      var mine = g;
      g.timer = setTimeout(function () { mine.timer = null; mine.held = true; svPause(true); }, 220);
    });
    stage.addEventListener('pointermove', function (e) {
      if (g && Math.abs(e.clientX - g.x) > 12) g.moved = true;
    });
    stage.addEventListener('pointerup', function (e) {
      var cur = g;
      g = null;
      if (!cur || !sv) return;
      clearTimeout(cur.timer);
      if (cur.held) { svPause(false); return; }
      if (cur.moved) return;
      var rect = stage.getBoundingClientRect();
      if (e.clientX - rect.left < 0.33 * rect.width) svBack();
      else svNext();
    });
    stage.addEventListener('pointercancel', function () {
      var cur = g;
      g = null;
      if (cur) clearTimeout(cur.timer);
      if (sv && sv.paused) svPause(false);
    });
  }
  var more = __sid('svCapMore');
  if (more) more.addEventListener('click', function () { __sid('svCaption').classList.toggle('expanded'); });
  var close = __sid('svClose');
  if (close) close.addEventListener('click', svClose);
  var like = __sid('svLike');
  if (like) {
    like.addEventListener('click', function () {
      if (!sv) return;
      var it = sv.items[sv.idx];
      if (!it) return;
      it.liked = !it.liked;
      like.classList.toggle('liked', it.liked);
      __invoke('story_like', { itemId: it.item_id, like: it.liked }).catch(function () {});
    });
  }
  var input = __sid('svCmtInput');
  if (input) {
    input.addEventListener('focus', function () { svPause(true); });
    input.addEventListener('blur', function () { if (sv && sv.paused) svPause(false); });
    input.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' || !sv) return;
      var text = input.value.trim();
      if (!text) return;
      var it = sv.items[sv.idx];
      if (!it) return;
      input.value = '';
      __invoke('story_comment', { itemId: it.item_id, text: text }).then(function () {
        showToast('Отправлено');
      }, function (err) {
        // The text comes back so that nothing typed is lost.
        if (!input.value) input.value = text;
        __err(err);
      });
    });
  }
  document.addEventListener('keydown', function (e) {
    var viewer = __sid('storyViewer');
    if (!sv || !viewer || !viewer.classList.contains('active') || document.activeElement === input) return;
    if (e.key === 'ArrowRight') svNext();
    else if (e.key === 'ArrowLeft') svBack();
    else if (e.key === 'Escape') svClose();
  });
  var msClose = __sid('msClose');
  if (msClose) {
    msClose.addEventListener('click', function () {
      __sid('myStoriesView').classList.remove('active');
      var back = false;
      try {
        back = localStorage.getItem('msFromSettings') === '1';
        if (back) localStorage.removeItem('msFromSettings');
      } catch (e) { back = false; }
      if (back) window.location.href = 'settings_template.html';
    });
  }
})();

/* ---------- own stories list and comments ---------- */
var CMT_ICON = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"><path d="M4 5h16v11H9l-5 4z"/></svg>';

function openMyStories() {
  return __invoke('my_stories', {}).then(function (r) {
    var items = r && Array.isArray(r.items) ? r.items.filter(function (it) { return it && typeof it === 'object'; }) : [];
    window.__myStoryItems = items;
    var list = __sid('msList');
    list.textContent = '';
    if (!items.length) {
      var empty = document.createElement('div');
      empty.className = 'ms-empty';
      empty.textContent = 'Историй пока нет';
      list.appendChild(empty);
    }
    items.forEach(function (it) {
      var row = document.createElement('div');
      row.className = 'ms-row';
      row.setAttribute('data-item-id', String(it.item_id));
      var thumb = document.createElement('div');
      thumb.className = 'ms-thumb';
      var isVideo = it.media_type === 'video';
      thumb.textContent = isVideo ? '🎬' : '🖼';
      __svPrepare(it.file_id).then(function (url) {
        var m;
        if (isVideo) {
          m = document.createElement('video');
          m.muted = true;
          m.playsInline = true;
          m.preload = 'metadata';
        } else {
          m = document.createElement('img');
          m.alt = '';
        }
        m.className = 'ms-thumb-media';
        m.src = String(url);
        thumb.textContent = '';
        thumb.appendChild(m);
      }, function () {});
      var info = document.createElement('div');
      info.className = 'ms-info';
      var date = document.createElement('div');
      date.className = 'ms-date';
      var made = it.created_at === undefined || it.created_at === null ? '' : it.created_at;
      date.textContent = (localTimeText(made) || String(made)) +
        (it.active ? '' : ' · истекла');
      var stats = document.createElement('div');
      stats.className = 'ms-stats';
      stats.textContent = '👁 ' + (Number(it.views) || 0) + '   ❤ ' + (Number(it.likes) || 0) +
        '   💬 ' + (Number(it.comments) || 0);
      info.appendChild(date);
      info.appendChild(stats);
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'ms-cmt-btn';
      btn.title = 'Комментарии';
      btn.innerHTML = CMT_ICON;
      btn.addEventListener('click', function (e) {
        e.stopPropagation();
        openStoryComments(it.item_id);
      });
      row.appendChild(thumb);
      row.appendChild(info);
      row.appendChild(btn);
      row.addEventListener('click', function () {
        openStoryViewer(myUserId, it.item_id, { items: items, myMode: true });
      });
      list.appendChild(row);
    });
    __sid('myStoriesView').classList.add('active');
  }, function (e) {
    showToast('Не удалось: ' + __errorText(e), true);
  });
}

function openStoryComments(itemId) {
  return __invoke('story_comments', { itemId: itemId }).then(function (r) {
    var list = __sid('scmList');
    list.textContent = '';
    var comments = r && Array.isArray(r.comments) ? r.comments : [];
    if (!comments.length) {
      var none = document.createElement('div');
      none.className = 'scm-empty';
      none.textContent = 'Комментариев нет';
      list.appendChild(none);
    }
    comments.forEach(function (c) {
      var item = document.createElement('div');
      item.className = 'scm-item';
      var who = document.createElement('div');
      who.className = 'scm-login';
      who.textContent = String((c && c.login) || '');
      var text = document.createElement('div');
      text.className = 'scm-text';
      text.textContent = String((c && c.text) || '');
      item.appendChild(who);
      item.appendChild(text);
      list.appendChild(item);
    });
    openModal('storyCommentsModal');
  }, function () {
    showToast('Ошибка', true);
  });
}

/* ---------- story editor ---------- */
// The editor works on the picked files; publishing bakes photos into new JPEGs, keeps videos as
// they are with their edits in a small overlay, uploads in chunks and hands the list over.
var edit = null;
var __publishing = false;
var SE_MAX_FILES = 10;
var SE_PHOTO_MAX_W = 1440;
var SE_ADJ = [['seAdj_ex', 'exposure'], ['seAdj_co', 'contrast'], ['seAdj_sa', 'saturation'], ['seAdj_wa', 'warmth'],
              ['seAdj_sh', 'shadows'], ['seAdj_hi', 'highlights'], ['seAdj_sr', 'sharpness']];

var SE_CSS =
  '.se-tool.on{background:#667eea}' +
  '.se-cell.on{border-color:#667eea}' +
  '.se-cell img,.se-cell video{width:100%;height:100%;object-fit:cover;display:block}' +
  '.se-cell-n{position:absolute;right:2px;bottom:2px;background:rgba(0,0,0,.6);color:#fff;font-size:10px;border-radius:6px;padding:0 4px}' +
  '.se-stage .se-media{position:absolute;left:0;top:0;width:100%;height:100%;object-fit:contain;display:block}' +
  '.se-draw{position:absolute;left:0;top:0;width:100%;height:100%;pointer-events:none;touch-action:none}' +
  '.se-draw.on{pointer-events:auto}' +
  '.se-txtlayer{position:absolute;left:0;top:0;width:100%;height:100%;overflow:hidden}' +
  '.se-txtlayer.off{pointer-events:none}' +
  '.se-txt{position:absolute;padding:4px 10px;color:#fff;font-weight:bold;font-size:26px;line-height:1.15;' +
  'white-space:pre-wrap;max-width:80%;border-radius:8px;outline:none;cursor:move;touch-action:none;word-break:break-word}' +
  '.se-txt.sel{outline:1px solid #fff}' +
  '.se-txt-handle{display:none;position:absolute;right:-24px;bottom:-24px;width:24px;height:24px;border-radius:50%;' +
  'background:#fff;color:#14141c;align-items:center;justify-content:center;cursor:nwse-resize;touch-action:none}' +
  '.se-txt.sel .se-txt-handle{display:flex}' +
  '.se-txt-handle svg{width:14px;height:14px}';

(function () {
  addStyle('storyEditorStyle', SE_CSS);
  // Slider ranges: sharpness only sharpens.
  SE_ADJ.forEach(function (a) {
    var el = __sid(a[0]);
    if (!el) return;
    el.min = a[1] === 'sharpness' ? '0' : '-50';
    el.max = '50';
  });
})();

function defFilter() {
  return { exposure: 0, contrast: 0, saturation: 0, warmth: 0, shadows: 0, highlights: 0, sharpness: 0 };
}

function __isDefFilter(f) {
  return !f || SE_ADJ.every(function (a) { return !Number(f[a[1]]); });
}

function filterStr(f) {
  f = f || defFilter();
  var n = function (k) { return Number(f[k]) || 0; };
  var b = 1 + n('exposure') + 0.4 * n('shadows');
  var c = 1 + n('contrast') + 0.3 * n('highlights') + 0.3 * n('sharpness');
  var s = 1 + n('saturation');
  var out = 'brightness(' + b.toFixed(3) + ') contrast(' + c.toFixed(3) + ') saturate(' + s.toFixed(3) + ')';
  var w = n('warmth');
  if (w > 0) out += ' sepia(' + Math.min(1, w).toFixed(3) + ')';
  else if (w < 0) out += ' hue-rotate(' + (w * 40).toFixed(0) + 'deg)';
  return out;
}

function __maxUploadBytes() {
  return typeof MAX_UPLOAD_BYTES === 'number' ? MAX_UPLOAD_BYTES : 1024 * 1024 * 1024;
}

function openStoryEditor(files) {
  var list = Array.prototype.slice.call(files || [], 0, SE_MAX_FILES);
  var items = [];
  list.forEach(function (f) {
    var type = String((f && f.type) || '');
    var isVideo = type.indexOf('video/') === 0;
    if (!isVideo && type.indexOf('image/') !== 0) return;
    if (isVideo && f.size > __maxUploadBytes()) { showToast('Видео больше 1 ГБ', true); return; }
    items.push({
      file: f, isVideo: isVideo, url: URL.createObjectURL(f), texts: [], drawURL: null, filter: defFilter(),
      caption: '', durMs: 0, w: 0, h: 0
    });
  });
  if (!items.length) return;
  if (edit) closeEditor();
  edit = { items: items, idx: -1, tool: null, sel: null, drawColor: '#ffffff', drawSize: 6, textColor: '#ffffff', token: 0 };
  __sid('storyEditor').classList.add('active');
  __seSetToolUi();
  __seCells();
  return __seLoad(0);
}

function closeEditor() {
  if (edit) edit.items.forEach(function (it) { try { URL.revokeObjectURL(it.url); } catch (e) { /* gone */ } });
  var ed = __sid('storyEditor');
  if (ed) ed.classList.remove('active');
  var stage = __sid('seStage');
  if (stage) stage.textContent = '';
  edit = null;
}

function __seCells() {
  var box = __sid('seCells');
  if (!box || !edit) return;
  box.textContent = '';
  box.style.display = edit.items.length > 1 ? 'flex' : 'none';
  edit.items.forEach(function (it, i) {
    var cell = document.createElement('div');
    cell.className = 'se-cell' + (i === edit.idx ? ' on' : '');
    var m;
    if (it.isVideo) {
      m = document.createElement('video');
      m.muted = true;
      m.playsInline = true;
      m.preload = 'metadata';
    } else {
      m = document.createElement('img');
      m.alt = '';
    }
    m.src = it.url;
    var num = document.createElement('span');
    num.className = 'se-cell-n';
    num.textContent = String(i + 1);
    cell.appendChild(m);
    cell.appendChild(num);
    cell.addEventListener('click', function () { if (edit && i !== edit.idx) __seLoad(i); });
    box.appendChild(cell);
  });
}

function __seCur() { return edit && edit.idx >= 0 ? edit.items[edit.idx] : null; }

// Reads what is on the stage back into the current item.
function __seSave() {
  var it = __seCur();
  var stage = __sid('seStage');
  if (!it || !stage) return;
  var layer = stage.querySelector('.se-txtlayer');
  var sw = stage.clientWidth || 1;
  // Texts were sized against this item's own stage; baking scales from it.
  it.stageW = stage.clientWidth;
  if (layer) {
    it.texts = Array.prototype.map.call(layer.querySelectorAll('.se-txt'), function (el) {
      var rec = el.__rec;
      rec.wFrac = el.offsetWidth / sw;
      rec.text = __seTextOf(el);
      return rec;
    });
  }
  var canvas = stage.querySelector('canvas.se-draw');
  if (canvas) it.drawURL = canvas.toDataURL('image/png');
  var cap = __sid('seCap');
  if (cap) it.caption = cap.value;
}

function __seTextOf(el) {
  return String(el.innerText || '').replace(/\n$/, '');
}

function __seWaitMedia(el, isVideo) {
  return new Promise(function (resolve) {
    var done = false;
    var finish = function () { if (!done) { done = true; clearTimeout(timer); resolve(); } };
    var timer = setTimeout(finish, 2500);
    if (isVideo) {
      if (el.readyState >= 2) { finish(); return; }
      el.addEventListener('loadeddata', finish);
    } else {
      if (el.complete && el.naturalWidth) { finish(); return; }
      el.addEventListener('load', finish);
    }
    el.addEventListener('error', finish);
  });
}

function __seLoad(i) {
  if (!edit) return Promise.resolve();
  __seSave();
  var ed = edit;
  ed.idx = i;
  ed.sel = null;
  var tok = ++ed.token;
  __seCells();
  var it = ed.items[i];
  // The caption field shows the item chosen from now on, so that nothing typed or saved while
  // its media loads lands on another item.
  __sid('seCap').value = it.caption || '';
  var stage = __sid('seStage');
  stage.textContent = '';
  var m;
  if (it.isVideo) {
    m = document.createElement('video');
    m.muted = true;
    m.loop = true;
    m.playsInline = true;
    m.autoplay = true;
  } else {
    m = document.createElement('img');
    m.alt = '';
  }
  m.className = 'se-media';
  m.style.filter = filterStr(it.filter);
  m.src = it.url;
  stage.appendChild(m);
  __seFitStage(it);
  return __seWaitMedia(m, it.isVideo).then(function () {
    if (edit !== ed || ed.token !== tok) return;
    var w = it.isVideo ? m.videoWidth : m.naturalWidth;
    var h = it.isVideo ? m.videoHeight : m.naturalHeight;
    if (w && h) { it.w = w; it.h = h; }
    if (it.isVideo && isFinite(m.duration)) it.durMs = Math.round(m.duration * 1000);
    __seFitStage(it);
    var canvas = document.createElement('canvas');
    canvas.className = 'se-draw' + (ed.tool === 'draw' ? ' on' : '');
    canvas.width = Math.max(2, Math.round(stage.clientWidth));
    canvas.height = Math.max(2, Math.round(stage.clientHeight));
    stage.appendChild(canvas);
    __seDrawing(canvas);
    if (it.drawURL) {
      var img = new Image();
      img.onload = function () { canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height); };
      img.src = it.drawURL;
    }
    var layer = document.createElement('div');
    layer.className = 'se-txtlayer' + (ed.tool === 'draw' ? ' off' : '');
    stage.appendChild(layer);
    it.texts.forEach(function (rec) { __seTextEl(rec, layer); });
    SE_ADJ.forEach(function (a) {
      var el = __sid(a[0]);
      if (el) el.value = String(Math.round((Number(it.filter[a[1]]) || 0) * 100));
    });
  });
}

// The stage takes the media's shape, as large as its area allows.
function __seFitStage(it) {
  var stage = __sid('seStage');
  var wrap = stage.parentNode;
  var aw = Math.max(2, wrap.clientWidth - 12);
  var ah = Math.max(2, wrap.clientHeight - 12);
  var w = it.w || 720;
  var h = it.h || 1280;
  var k = Math.min(aw / w, ah / h);
  stage.style.width = Math.max(2, Math.round(w * k)) + 'px';
  stage.style.height = Math.max(2, Math.round(h * k)) + 'px';
}

/* texts */
var SE_HANDLE_ICON = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"><path d="M7 17L17 7M11 7h6v6"/></svg>';

function __sePlace(el) {
  var rec = el.__rec;
  var stage = __sid('seStage');
  el.style.left = (rec.cx * stage.clientWidth) + 'px';
  el.style.top = (rec.cy * stage.clientHeight) + 'px';
  el.style.transform = 'translate(-50%, -50%) rotate(' + rec.rot + 'deg) scale(' + rec.scale + ')';
  el.style.color = rec.color || '#fff';
  el.style.textAlign = rec.align || 'center';
  el.classList.toggle('bg', !!rec.bg);
  el.style.background = rec.bg ? (rec.color2 || '#667eea') : 'transparent';
}

function __seSelect(el) {
  if (!edit) return;
  var stage = __sid('seStage');
  var all = stage.querySelectorAll('.se-txt');
  for (var i = 0; i < all.length; i++) all[i].classList.toggle('sel', all[i] === el);
  edit.sel = el;
  var align = el.__rec.align || 'center';
  ['left', 'center', 'right'].forEach(function (a) {
    var b = __sid('seAlign_' + a);
    if (b) b.classList.toggle('on', a === align);
  });
  __sid('seTextRgb').value = el.__rec.color && /^#[0-9a-fA-F]{6}$/.test(el.__rec.color) ? el.__rec.color : '#ffffff';
}

function __seTextEl(rec, layer) {
  var el = document.createElement('div');
  el.className = 'se-txt';
  el.contentEditable = 'true';
  el.spellcheck = false;
  el.__rec = rec;
  el.appendChild(document.createTextNode(rec.text));
  var handle = document.createElement('span');
  handle.className = 'se-txt-handle';
  handle.contentEditable = 'false';
  handle.innerHTML = SE_HANDLE_ICON;
  el.appendChild(handle);
  layer.appendChild(el);
  __sePlace(el);
  el.addEventListener('focus', function () { __seSelect(el); });
  el.addEventListener('input', function () { rec.text = __seTextOf(el); });
  var drag = null;
  el.addEventListener('pointerdown', function (e) {
    __seSelect(el);
    if (e.target.closest && e.target.closest('.se-txt-handle')) return;
    drag = { x: e.clientX, y: e.clientY, cx: rec.cx, cy: rec.cy, moved: false };
  });
  el.addEventListener('pointermove', function (e) {
    if (!drag) return;
    var dx = e.clientX - drag.x;
    var dy = e.clientY - drag.y;
    if (!drag.moved && Math.abs(dx) <= 3 && Math.abs(dy) <= 3) return;
    if (!drag.moved) { drag.moved = true; try { el.setPointerCapture(e.pointerId); } catch (err) { /* gone */ } }
    var stage = __sid('seStage');
    rec.cx = Math.min(1, Math.max(0, drag.cx + dx / (stage.clientWidth || 1)));
    rec.cy = Math.min(1, Math.max(0, drag.cy + dy / (stage.clientHeight || 1)));
    __sePlace(el);
  });
  var endDrag = function () {
    if (drag && drag.moved) el.blur();
    drag = null;
  };
  el.addEventListener('pointerup', endDrag);
  el.addEventListener('pointercancel', endDrag);

  var rot = null;
  var centre = function () {
    var r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  };
  handle.addEventListener('pointerdown', function (e) {
    e.preventDefault();
    e.stopPropagation();
    try { handle.setPointerCapture(e.pointerId); } catch (err) { /* gone */ }
    var c = centre();
    var dx = e.clientX - c.x;
    var dy = e.clientY - c.y;
    rot = { c: c, d0: Math.max(8, Math.sqrt(dx * dx + dy * dy)), a0: Math.atan2(dy, dx), s0: rec.scale, r0: rec.rot };
  });
  handle.addEventListener('pointermove', function (e) {
    if (!rot) return;
    var dx = e.clientX - rot.c.x;
    var dy = e.clientY - rot.c.y;
    rec.scale = Math.min(6, Math.max(0.3, rot.s0 * Math.sqrt(dx * dx + dy * dy) / rot.d0));
    rec.rot = rot.r0 + (Math.atan2(dy, dx) - rot.a0) * 180 / Math.PI;
    __sePlace(el);
  });
  var endRot = function () { rot = null; };
  handle.addEventListener('pointerup', endRot);
  handle.addEventListener('pointercancel', endRot);
  return el;
}

function __seAddText() {
  var layer = __sid('seStage').querySelector('.se-txtlayer');
  if (!layer || !edit) return;
  var rec = { text: 'Текст', cx: 0.5, cy: 0.4, scale: 1, rot: 0, color: edit.textColor, bg: false, color2: '#667eea', align: 'center' };
  var el = __seTextEl(rec, layer);
  __seSelect(el);
  setTimeout(function () {
    if (!el.isConnected) return;
    el.focus();
    var range = document.createRange();
    range.selectNodeContents(el.firstChild);
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }, 30);
}

/* tools */
function __seSetToolUi() {
  if (!edit) return;
  ['text', 'draw', 'adjust'].forEach(function (t) {
    var b = __sid('seTool_' + t);
    var p = __sid('sePanel_' + t);
    if (b) b.classList.toggle('on', edit.tool === t);
    if (p) p.classList.toggle('on', edit.tool === t);
  });
  var stage = __sid('seStage');
  var canvas = stage.querySelector('canvas.se-draw');
  if (canvas) canvas.classList.toggle('on', edit.tool === 'draw');
  var layer = stage.querySelector('.se-txtlayer');
  if (layer) layer.classList.toggle('off', edit.tool === 'draw');
  __seRefit();
}

// A panel that opens or closes changes the room of the stage: it takes its shape again, the
// drawing scales with it and the texts keep their places.
function __seRefit() {
  var it = __seCur();
  if (!it) return;
  __seFitStage(it);
  var texts = __sid('seStage').querySelectorAll('.se-txt');
  for (var i = 0; i < texts.length; i++) __sePlace(texts[i]);
}
window.addEventListener('resize', function () { if (edit) __seRefit(); });

function setTool(t) {
  if (!edit) return;
  edit.tool = edit.tool === t ? null : t;
  __seSetToolUi();
  if (edit.tool === 'text') __seAddText();
}

function __seCanvasPoint(canvas, e) {
  var r = canvas.getBoundingClientRect();
  return { x: (e.clientX - r.left) * canvas.width / (r.width || 1), y: (e.clientY - r.top) * canvas.height / (r.height || 1) };
}

function __seDrawing(canvas) {
  var last = null;
  canvas.addEventListener('pointerdown', function (e) {
    if (!edit || edit.tool !== 'draw') return;
    try { canvas.setPointerCapture(e.pointerId); } catch (err) { /* gone */ }
    last = __seCanvasPoint(canvas, e);
  });
  canvas.addEventListener('pointermove', function (e) {
    if (!last || !edit) return;
    var p = __seCanvasPoint(canvas, e);
    var ctx = canvas.getContext('2d');
    ctx.save();
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.lineWidth = edit.drawSize;
    ctx.globalCompositeOperation = edit.drawColor === 'erase' ? 'destination-out' : 'source-over';
    ctx.strokeStyle = edit.drawColor === 'erase' ? '#000' : edit.drawColor;
    ctx.beginPath();
    ctx.moveTo(last.x, last.y);
    ctx.lineTo(p.x, p.y);
    ctx.stroke();
    ctx.restore();
    last = p;
  });
  var end = function () { last = null; };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', end);
}

/* collage */
// A bitmap decodes off the main thread; where there is none, the shared image decoder.
function __decodeStoryImage(blob) {
  if (typeof createImageBitmap === 'function') return createImageBitmap(blob);
  return __decodeImage(blob);
}

function __toBlob(canvas, type, q) {
  return new Promise(function (resolve, reject) {
    canvas.toBlob(function (b) { if (b) resolve(b); else reject(new Error('encode')); }, type, q);
  });
}

function makeCollage() {
  if (!edit) return Promise.resolve();
  var photos = edit.items.filter(function (it) { return !it.isVideo; });
  if (photos.length < 2) { showToast('Нужно 2+ фото', true); return Promise.resolve(); }
  var ed = edit;
  var n = Math.min(photos.length, 9);
  var cols = n <= 2 ? 1 : (n <= 4 ? 2 : 3);
  var rows = Math.ceil(n / cols);
  var W = 1080;
  var H = Math.round(1080 * rows / cols);
  var canvas = document.createElement('canvas');
  canvas.width = W;
  canvas.height = H;
  var ctx = canvas.getContext('2d');
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, W, H);
  var cw = W / cols;
  var ch = H / rows;
  var chain = Promise.resolve();
  photos.slice(0, n).forEach(function (it, k) {
    chain = chain.then(function () { return __decodeStoryImage(it.file); }).then(function (img) {
      var x = (k % cols) * cw;
      var y = Math.floor(k / cols) * ch;
      var s = Math.max(cw / img.width, ch / img.height);
      var dw = img.width * s;
      var dh = img.height * s;
      ctx.save();
      ctx.beginPath();
      ctx.rect(x, y, cw, ch);
      ctx.clip();
      ctx.drawImage(img, x + (cw - dw) / 2, y + (ch - dh) / 2, dw, dh);
      ctx.restore();
    });
  });
  return chain.then(function () { return __toBlob(canvas, 'image/jpeg', 0.9); }).then(function (blob) {
    if (edit !== ed) return null;
    var file = new File([blob], 'collage.jpg', { type: 'image/jpeg' });
    ed.items.forEach(function (it) { try { URL.revokeObjectURL(it.url); } catch (e) { /* gone */ } });
    ed.items = [{ file: file, isVideo: false, url: URL.createObjectURL(file), texts: [], drawURL: null, filter: defFilter(),
                  caption: '', durMs: 0, w: W, h: H }];
    ed.idx = -1;
    __sid('seCap').value = '';
    return __seLoad(0);
  }).catch(function () { showToast('Ошибка обработки', true); });
}

/* baking */
function __roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

function __seDrawTexts(ctx, texts, W, H, stageW) {
  var k = W / (stageW || W);
  (texts || []).forEach(function (t) {
    var fs = 26 * (Number(t.scale) || 1) * k;
    ctx.save();
    ctx.translate(t.cx * W, t.cy * H);
    ctx.rotate((Number(t.rot) || 0) * Math.PI / 180);
    ctx.font = '700 ' + fs + 'px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    var limit = (t.wFrac ? t.wFrac * W : 0.8 * W) - 0.6 * fs;
    var lines = [];
    String(t.text || '').split('\n').forEach(function (para) {
      var line = '';
      para.split(' ').forEach(function (word) {
        var test = line ? line + ' ' + word : word;
        if (line && ctx.measureText(test).width > limit) { lines.push(line); line = word; } else line = test;
      });
      lines.push(line);
    });
    var lh = 1.15 * fs;
    var total = lines.length * lh;
    if (t.bg) {
      var widest = 0;
      lines.forEach(function (l) { widest = Math.max(widest, ctx.measureText(l).width); });
      ctx.fillStyle = t.color2 || '#667eea';
      __roundRect(ctx, -widest / 2 - 0.35 * fs, -total / 2 - 0.175 * fs, widest + 0.7 * fs, total + 0.35 * fs, 10);
      ctx.fill();
    }
    ctx.fillStyle = t.color || '#fff';
    lines.forEach(function (l, j) { ctx.fillText(l, 0, -total / 2 + lh * (j + 0.5)); });
    ctx.restore();
  });
}

function __loadDataImage(url) {
  return new Promise(function (resolve, reject) {
    var img = new Image();
    img.onload = function () { resolve(img); };
    img.onerror = function () { reject(new Error('decode')); };
    img.src = url;
  });
}

// bakeStoryItem: a photo becomes a JPEG of at most 1440 px width with its edits burnt in; a
// video stays as it is and gets the overlay {filter, layer}.
function bakeStoryItem(it, stageW) {
  stageW = it.stageW || stageW;
  var layerImg = it.drawURL ? __loadDataImage(it.drawURL) : Promise.resolve(null);
  if (!it.isVideo) {
    return Promise.all([__decodeStoryImage(it.file), layerImg]).then(function (r) {
      var img = r[0];
      var W = Math.min(SE_PHOTO_MAX_W, img.width);
      var H = Math.round(img.height * W / img.width);
      var canvas = document.createElement('canvas');
      canvas.width = W;
      canvas.height = H;
      var ctx = canvas.getContext('2d');
      if (!__isDefFilter(it.filter)) ctx.filter = filterStr(it.filter);
      ctx.drawImage(img, 0, 0, W, H);
      ctx.filter = 'none';
      if (img.close) img.close();
      if (r[1]) ctx.drawImage(r[1], 0, 0, W, H);
      __seDrawTexts(ctx, it.texts, W, H, stageW);
      return __toBlob(canvas, 'image/jpeg', 0.9).then(function (blob) {
        return { file: new File([blob], 'story.jpg', { type: 'image/jpeg' }), overlay: null, w: W, h: H };
      });
    });
  }
  return layerImg.then(function (drawn) {
    var w = it.w || 720;
    var h = it.h || 1280;
    if (!it.w || !it.h) { w = 720; h = 1280; }
    var canvas = document.createElement('canvas');
    canvas.width = 720;
    canvas.height = Math.round(720 * h / w);
    var ctx = canvas.getContext('2d');
    if (drawn) ctx.drawImage(drawn, 0, 0, canvas.width, canvas.height);
    __seDrawTexts(ctx, it.texts, canvas.width, canvas.height, stageW);
    var layer = null;
    if ((it.texts && it.texts.length) || it.drawURL) layer = canvas.toDataURL('image/png').split(',')[1];
    return { file: it.file, overlay: { filter: filterStr(it.filter), layer: layer } };
  });
}

function __seUpload(file, isVideo, meta) {
  var progress = function (p) { if (typeof updateProgress === 'function') updateProgress(Math.min(99, p)); };
  return Promise.resolve(uploadChunked({
    file: file, isImage: !isVideo, thumb: null, albumId: null, albumTotal: null,
    dur: meta.duration_ms, w: meta.width || null, h: meta.height || null, isCircle: false
  }, progress));
}

function __publishOne(it, stageW, out) {
  return bakeStoryItem(it, stageW).then(function (baked) {
    var measure = it.isVideo && typeof makeVideoThumb === 'function'
      ? Promise.resolve(makeVideoThumb(it.file, 480)).catch(function () { return null; }) : Promise.resolve(null);
    return measure.then(function (t) {
      var meta = {
        duration_ms: t && isFinite(Number(t.dur)) ? Math.round(Number(t.dur) * 1000) : 0,
        width: t ? Number(t.w) || 0 : 0, height: t ? Number(t.h) || 0 : 0
      };
      return __seUpload(baked.file, it.isVideo, meta).then(function (r) {
        if (typeof updateProgress === 'function') updateProgress(100);
        var overlay = baked.overlay ? Object.assign({}, baked.overlay) : {};
        if (it.caption) overlay.caption = it.caption;
        out.push({
          file_id: r.file_id, file_meta: r.file_meta, media_type: it.isVideo ? 'video' : 'image',
          duration_ms: meta.duration_ms, width: meta.width, height: meta.height,
          overlay: Object.keys(overlay).length ? overlay : null
        });
      }, function () {
        if (typeof updateProgress === 'function') updateProgress(100);
        showToast('Ошибка загрузки', true);
      });
    });
  }, function () {
    showToast('Ошибка обработки', true);
  });
}

function publishFromEditor() {
  if (__publishing || !edit) return Promise.resolve();
  __publishing = true;
  __seSave();
  showToast('Публикую историю…');
  var ed = edit;
  var stageW = __sid('seStage').clientWidth;
  var out = [];
  var chain = Promise.resolve();
  ed.items.forEach(function (it) { chain = chain.then(function () { return __publishOne(it, stageW, out); }); });
  return chain.then(function () {
    if (!out.length) { showToast('Нечего публиковать', true); return null; }
    return __invoke('publish_story', { itemsJson: JSON.stringify(out) }).then(function () {
      showToast('История опубликована');
      if (edit === ed) closeEditor();
      loadStories();
    }, function (e) {
      showToast('Не удалось: ' + __errorText(e), true);
    });
  }).then(function () { __publishing = false; }, function () { __publishing = false; });
}

(function () {
  var on = function (id, ev, fn) { var el = __sid(id); if (el) el.addEventListener(ev, fn); };
  on('seClose', 'click', closeEditor);
  on('sePub', 'click', publishFromEditor);
  on('seCollageBtn', 'click', makeCollage);
  ['text', 'draw', 'adjust'].forEach(function (t) { on('seTool_' + t, 'click', function () { setTool(t); }); });
  on('seTextRgb', 'input', function () {
    if (!edit) return;
    var v = __sid('seTextRgb').value;
    edit.textColor = v;
    if (edit.sel && edit.sel.isConnected) { edit.sel.__rec.color = v; __sePlace(edit.sel); }
  });
  on('seTextBg', 'click', function () {
    if (!edit || !edit.sel || !edit.sel.isConnected) return;
    var rec = edit.sel.__rec;
    rec.bg = !rec.bg;
    if (rec.bg) rec.color2 = rec.color || '#667eea';
    __sePlace(edit.sel);
  });
  on('seTextDel', 'click', function () {
    if (!edit || !edit.sel) return;
    edit.sel.remove();
    edit.sel = null;
  });
  ['left', 'center', 'right'].forEach(function (a) {
    on('seAlign_' + a, 'click', function () {
      if (!edit || !edit.sel || !edit.sel.isConnected) return;
      edit.sel.__rec.align = a;
      __sePlace(edit.sel);
      ['left', 'center', 'right'].forEach(function (b) { __sid('seAlign_' + b).classList.toggle('on', a === b); });
    });
  });
  var sws = document.querySelectorAll('#sePanel_draw .se-sw');
  Array.prototype.forEach.call(sws, function (sw) {
    sw.addEventListener('click', function () {
      if (!edit) return;
      edit.drawColor = sw.getAttribute('data-c') || '#ffffff';
      Array.prototype.forEach.call(sws, function (x) { x.classList.toggle('on', x === sw); });
    });
  });
  on('seDrawSize', 'input', function () {
    if (edit) edit.drawSize = Number(__sid('seDrawSize').value) || 6;
  });
  SE_ADJ.forEach(function (a) {
    on(a[0], 'input', function () {
      var it = __seCur();
      if (!it) return;
      SE_ADJ.forEach(function (b) { it.filter[b[1]] = (Number(__sid(b[0]).value) || 0) / 100; });
      var m = __sid('seStage').querySelector('.se-media');
      if (m) m.style.filter = filterStr(it.filter);
    });
  });
})();

/* ---------- toast ---------- */
function showToast(message, isError) {
  var toast = document.getElementById('toast');
  if (!toast) return;
  toast.textContent = String(message);
  toast.className = isError ? 'toast error' : 'toast';
  toast.style.display = 'block';
  setTimeout(function () { toast.style.display = 'none'; }, 3000);
}

/* ---------- dialogs and menus ---------- */
function openModal(id) {
  var el = document.getElementById(id);
  if (el) el.classList.add('active');
}

function closeModal(id) {
  var el = document.getElementById(id);
  if (el) el.classList.remove('active');
}

var BELL_PATH = 'M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9M10.3 21a1.94 1.94 0 0 0 3.4 0';

function updateMuteItem() {
  var item = document.getElementById('muteItem');
  if (!item || !currentContact) return;
  var muted = !!MUTED[currentContact.login];
  var ns = 'http://www.w3.org/2000/svg';
  var svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('width', '24');
  svg.setAttribute('height', '24');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  var bell = document.createElementNS(ns, 'path');
  bell.setAttribute('d', BELL_PATH);
  svg.appendChild(bell);
  if (muted) {
    var stroke = document.createElementNS(ns, 'path');
    stroke.setAttribute('d', 'M3 3l18 18');
    svg.appendChild(stroke);
  }
  var label = document.createElement('span');
  label.textContent = muted ? 'Уведомления выкл.' : 'Уведомления вкл.';
  item.textContent = '';
  item.appendChild(svg);
  item.appendChild(label);
}

function toggleChatMenu() {
  var menu = document.getElementById('chatMenu');
  if (!menu) return;
  menu.classList.toggle('show');
  if (menu.classList.contains('show')) {
    updateMuteItem();
    updateBlockItem();
  }
}

function toggleAttachMenu() {
  attachMenuOpen = !attachMenuOpen;
  var menu = document.getElementById('attachMenu');
  if (menu) menu.classList.toggle('show');
}

function __inside(target, el) { return !!el && !!target && el.contains(target); }

document.addEventListener('click', function (e) {
  var t = e.target;
  var menu = document.getElementById('chatMenu');
  var btn = t && t.closest ? t.closest('.chat-menu-btn') : null;
  if (menu && !btn && !__inside(t, menu)) menu.classList.remove('show');
  var attach = document.getElementById('attachMenu');
  if (attachMenuOpen && !__inside(t, document.getElementById('attachBtn')) && !__inside(t, attach)) {
    if (attach) attach.classList.remove('show');
    attachMenuOpen = false;
  }
});

document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape') closeFullscreen();
});

/* ---------- fullscreen zoom ---------- */
function __applyZoom() {
  var img = document.getElementById('fullscreenImage');
  if (!img) return;
  img.style.transform = 'scale(' + fullscreenZoomLevel + ')';
  img.classList.toggle('zoomed', fullscreenZoomLevel > 1);
}

document.addEventListener('wheel', function (e) {
  var viewer = document.getElementById('fullscreenViewer');
  if (!viewer || !viewer.classList.contains('active')) return;
  e.preventDefault();
  var next = fullscreenZoomLevel + (e.deltaY > 0 ? -ZOOM_STEP : ZOOM_STEP);
  next = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, next));
  if (next === fullscreenZoomLevel) return;
  fullscreenZoomLevel = next;
  __applyZoom();
}, { passive: false });

function toggleZoom() {
  fullscreenZoomLevel = fullscreenZoomLevel > 1 ? 1 : 2;
  __applyZoom();
}

/* ---------- scroll-down button ---------- */
function checkScroll() {
  var box = document.getElementById('messageContainer');
  var btn = document.getElementById('scrollToBottomBtn');
  if (!box || !btn) return;
  var gap = box.scrollHeight - box.scrollTop - box.clientHeight;
  btn.classList.toggle('show', gap >= 50);
}

function scrollToBottom() {
  var box = document.getElementById('messageContainer');
  if (box) box.scrollTop = box.scrollHeight;
}

/* ---------- contact list ---------- */
var DEFAULT_AVATAR = 'data:image/svg+xml;utf8,' + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">' +
  '<circle cx="20" cy="20" r="20" fill="#cccccc"/>' +
  '<text x="20" y="27" font-size="20" text-anchor="middle" fill="#999999">👤</text></svg>');

// Only pictures the back end made (data URLs of images) become an avatar.
function __avatarSrc(avatar) {
  return typeof avatar === 'string' && avatar.indexOf('data:image/') === 0 ? avatar : DEFAULT_AVATAR;
}

function __contactName(c) {
  return String((c && (c.display_name || c.username || c.login)) || '');
}

function __row(login, onOpen) {
  var row = document.createElement('div');
  row.className = 'contact-item' + (currentContact && currentContact.login === login ? ' selected' : '');
  row.setAttribute('data-login', login);
  row.addEventListener('click', function () { onOpen(login); });
  return row;
}

function __avatarImg(src) {
  var img = document.createElement('img');
  img.className = 'contact-avatar';
  img.alt = '';
  img.src = src;
  return img;
}

function __span(cls, text) {
  var s = document.createElement('span');
  s.className = cls;
  s.textContent = text;
  return s;
}

function renderFavoritesRow(list) {
  if (!currentUser) return;
  contacts[currentUser] = { login: currentUser, display_name: 'Избранное', __saved: true, avatar: FAVAVA };
  var row = __row(currentUser, selectContact);
  row.appendChild(__avatarImg(FAVAVA));
  var info = document.createElement('div');
  info.className = 'contact-info';
  var top = document.createElement('div');
  top.className = 'ci-top';
  top.appendChild(__span('contact-name', 'Избранное'));
  var bottom = document.createElement('div');
  bottom.className = 'ci-bottom';
  bottom.appendChild(__span('ci-preview', 'Заметки и пересланное'));
  info.appendChild(top);
  info.appendChild(bottom);
  row.appendChild(info);
  list.appendChild(row);
}

var __pinIconNode = null;
function __pinIcon() {
  if (!__pinIconNode) {
    var t = document.createElement('template');
    t.innerHTML = SVGT('pin');
    __pinIconNode = t.content.firstChild;
  }
  return __pinIconNode.cloneNode(true);
}

function updateContactsList(list) {
  var box = document.getElementById('contactsList');
  var given = Array.isArray(list) ? list : [];
  window.__contactsCache = given;
  given = given.concat(strangerRows(given));
  contacts = {};
  given.forEach(function (c) { if (c && c.login) contacts[c.login] = c; });
  if (!box) return;
  box.textContent = '';
  renderFavoritesRow(box);

  var pinned = pinnedLogins() || [];
  var blocked = blockedList() || [];
  var order = given.map(function (c, i) { return { c: c, i: i }; });
  order.sort(function (a, b) {
    var pa = pinned.indexOf(a.c.login) >= 0, pb = pinned.indexOf(b.c.login) >= 0;
    if (pa !== pb) return pa ? -1 : 1;
    var ta = String((CHATPREV[a.c.login] && CHATPREV[a.c.login].ts) || '');
    var tb = String((CHATPREV[b.c.login] && CHATPREV[b.c.login].ts) || '');
    if (ta !== tb) return ta < tb ? 1 : -1;
    return a.i - b.i;
  });

  order.forEach(function (o) {
    var c = o.c;
    if (!c || !c.login || c.login === currentUser || blocked.indexOf(c.login) >= 0) return;
    var prev = CHATPREV[c.login];
    var row = __row(c.login, selectContact);
    row.appendChild(__avatarImg(__avatarSrc(c.avatar)));
    var info = document.createElement('div');
    info.className = 'contact-info';
    var top = document.createElement('div');
    top.className = 'ci-top';
    top.appendChild(__span('contact-name', __contactName(c)));
    if (pinned.indexOf(c.login) >= 0) {
      var pin = __span('ci-pin', '');
      pin.appendChild(__pinIcon());
      top.appendChild(pin);
    }
    top.appendChild(__span('ci-time', prev && prev.ts ? previewTime(prev.ts) : ''));
    var bottom = document.createElement('div');
    bottom.className = 'ci-bottom';
    var text = prev ? String(prev.t || '') : '';
    if (prev && prev.mine) text = 'Вы: ' + text;
    bottom.appendChild(__span('ci-preview', text));
    var n = Number(UNREAD[c.login] || 0);
    var badge = __span('ci-badge' + (MUTED[c.login] ? ' muted' : ''), n > 99 ? '99+' : String(n));
    if (!n) badge.style.display = 'none';
    bottom.appendChild(badge);
    info.appendChild(top);
    info.appendChild(bottom);
    row.appendChild(info);
    attachContactGestures(row, c.login);
    box.appendChild(row);
  });

  if (chatSel.size) __drawChatSel();

  if (!given.length) {
    var none = document.createElement('div');
    none.className = 'no-contacts';
    none.style.textAlign = 'center';
    none.style.padding = '20px';
    none.style.color = '#999';
    none.textContent = 'Нет контактов';
    box.appendChild(none);
  }
}

/* ---------- opening a chat ---------- */
var __unreadTimer = null;

function selectContact(login) {
  currentContact = contacts[login] || null;
  if (!currentContact) return;
  var rows = document.querySelectorAll('.contact-item');
  for (var i = 0; i < rows.length; i++) {
    rows[i].classList.toggle('selected', rows[i].getAttribute('data-login') === login);
  }

  var name = document.getElementById('chatName');
  if (name) name.textContent = __contactName(currentContact);
  var avatar = document.getElementById('chatAvatar');
  if (avatar) {
    var src = currentContact.__saved ? FAVAVA : __avatarSrc(currentContact.avatar);
    if (avatar.tagName === 'IMG') avatar.src = src;
    else {
      avatar.textContent = '';
      avatar.appendChild(__avatarImg(src));
    }
  }
  var status = document.getElementById('chatStatus');
  if (status) status.textContent = '';
  updatePeerPresence();

  showTtlNote(login);
  syncTtlToPeer(login);
  applyFavoritesChrome(login);
  refreshContactMeta();
  cancelReads();

  if (__unreadTimer) clearTimeout(__unreadTimer);
  __unreadTimer = setTimeout(function () {
    __unreadTimer = null;
    if (currentContact && currentContact.login === login && document.hasFocus()) {
      clearUnread(login);
      refreshContactMeta();
    }
  }, 1100);

  exitSelect();
  __pinIdx = 0;
  __pinCollapsed = false;
  renderPinBar();
  window.__replyDraft = null;
  window.__editDraft = null;
  hideReplyBar();

  var welcome = document.getElementById('welcomeScreen');
  if (welcome) welcome.style.display = 'none';
  var right = document.getElementById('rightPanel');
  if (right) right.style.display = 'flex';
  if (isMobile) {
    var left = document.getElementById('leftPanel');
    if (left) left.classList.remove('show');
  }

  forceScroll = true;
  qt.loadMessages(login);
  refreshTrustBadge(login);
  var input = document.getElementById('messageInput');
  if (input) input.focus();
}
