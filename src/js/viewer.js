// The fullscreen viewer: the chat's photos and videos one at a time, stepping, swiping,
// a seek bar for videos, and saving.

var fsGallery = [];
var fsIndex = 0;
var fsToken = 0;
var fsMediaFileId = null;
var fsMediaSender = null;  // the login whose message carried the shown file
var fsIsVideo = false;
var __fsHideTimer = null;
var __fsDragging = false;
var FS_EDGE = 0.12;

function __fsEl(id) { return document.getElementById(id); }

function __fsNumericId(id) {
  return id !== null && id !== undefined && String(id).trim() !== '' && isFinite(Number(id));
}

function __fsUpdateArrows() {
  var prev = __fsEl('fsPrev'), next = __fsEl('fsNext');
  if (prev) prev.style.display = fsIndex > 0 ? '' : 'none';
  if (next) next.style.display = fsIndex < fsGallery.length - 1 ? '' : 'none';
}

function __fsShowControls(autoHide) {
  var viewer = __fsEl('fullscreenViewer');
  if (!viewer) return;
  viewer.classList.remove('ctl-hidden');
  clearTimeout(__fsHideTimer);
  __fsHideTimer = null;
  var v = __fsEl('fullscreenVideo');
  if (autoHide && fsIsVideo && v && !v.paused) {
    __fsHideTimer = setTimeout(function () { viewer.classList.add('ctl-hidden'); }, 3000);
  }
}

function __fsCenterIcon() {
  var btn = __fsEl('fsCenterBtn');
  var v = __fsEl('fullscreenVideo');
  if (!btn || !v) return;
  btn.innerHTML = v.paused
    ? '<svg viewBox="0 0 24 24" fill="currentColor"><path d="M8 5l12 7-12 7z"/></svg>'
    : '<svg viewBox="0 0 24 24" fill="currentColor"><path d="M6 5h4v14H6zM14 5h4v14h-4z"/></svg>';
}

function __fsTimes() {
  var v = __fsEl('fullscreenVideo');
  if (!v) return;
  var d = mediaDur(v);
  var dur = __fsEl('fsDur');
  if (dur) dur.textContent = fmtSec(d);
  if (__fsDragging) return;
  var cur = __fsEl('fsCur');
  if (cur) cur.textContent = fmtSec(v.currentTime);
  var seek = __fsEl('fsSeek');
  if (seek) seek.value = String(d > 0 ? Math.round(v.currentTime / d * 1000) : 0);
}

function __fsStopVideo() {
  var v = __fsEl('fullscreenVideo');
  if (!v) return;
  try { v.pause(); } catch (e) { /* nothing playing */ }
  v.removeAttribute('src');
  v.removeAttribute('poster');
  try { v.load(); } catch (e) { /* nothing loaded */ }
}

function __fsBubbleTime(el) {
  var b = el.closest ? el.closest('.message') : null;
  var ts = b ? b.querySelector('.message-timestamp') : null;
  if (!ts) return '';
  var own = ts.firstChild && ts.firstChild.nodeType === 3 ? ts.firstChild.textContent : ts.textContent;
  return String(own).trim();
}

async function __fsShow(el) {
  var token = ++fsToken;
  var viewer = __fsEl('fullscreenViewer');
  var img = __fsEl('fullscreenImage');
  var v = __fsEl('fullscreenVideo');
  var ds = el.dataset || {};
  var fileId = ds.fileId !== undefined ? ds.fileId : el.getAttribute('data-file-id');
  fsMediaFileId = fileId;
  fsMediaSender = ds.senderLogin || el.getAttribute('data-sender-login') || null;
  var sender = fsMediaSender;
  currentFullscreenFileName = String(ds.fileName || el.getAttribute('data-file-name') || 'image.jpg');
  var c = currentContact;
  var name = __fsEl('fsTitleName');
  if (name) name.textContent = c ? String(c.display_name || c.username || c.login || '') : '';
  var time = __fsEl('fsTitleTime');
  if (time) time.textContent = __fsBubbleTime(el);
  __fsStopVideo();
  viewer.classList.remove('fs-busy');
  var pct = __fsEl('fsLoadPct');
  if (pct) pct.textContent = '';

  if (ds.isVideo === '1') {
    fsIsVideo = true;
    viewer.classList.add('video-mode');
    v.dataset.durationMs = String(ds.durationMs || 0);
    if (el.poster) v.poster = el.poster;
    __fsCenterIcon();
    var seek = __fsEl('fsSeek');
    if (seek) seek.value = '0';
    __fsEl('fsCur').textContent = '0:00';
    __fsEl('fsDur').textContent = '0:00';
    __fsShowControls(false);
    var url = ds.localUrl || videoUrls[String(fileId)] || null;
    if (!url && __fsNumericId(fileId)) {
      viewer.classList.add('fs-busy');
      try { url = await prepareVideo(Number(fileId), { sender: sender }); } catch (e) { url = null; }
      if (token !== fsToken) return;
      viewer.classList.remove('fs-busy');
    }
    if (token !== fsToken) return;
    if (!url) { showToast('Не удалось загрузить видео', true); return; }
    v.src = url;
    v.muted = false;
    v.play().catch(function () {});
    __fsShowControls(true);
    return;
  }

  fsIsVideo = false;
  viewer.classList.remove('video-mode');
  __fsShowControls(false);
  var src = el.currentSrc || el.src || '';
  img.src = src;
  currentFullscreenImageData = src.indexOf('base64,') >= 0 ? src.slice(src.indexOf('base64,') + 7) : null;
  fullscreenZoomLevel = 1;
  img.style.transform = '';
  img.classList.remove('zoomed');
  if (!__fsNumericId(fileId)) return;
  try {
    var r = await __invoke('get_file_data', { fileId: Number(fileId), sender: sender });
    if (token !== fsToken || !r || !r.data) return;
    img.src = 'data:image/jpeg;base64,' + r.data;
    currentFullscreenImageData = r.data;
  } catch (e) { /* the thumbnail stays */ }
}

function openFullscreen(el) {
  if (selectMode || !el) return;
  var box = document.getElementById('messageContainer');
  var all = box ? Array.prototype.slice.call(box.querySelectorAll('.message-image, .album-img, .message-video')) : [];
  var at = all.indexOf(el);
  fsGallery = at >= 0 ? all : [el];
  fsIndex = at >= 0 ? at : 0;
  __fsShow(el);
  document.body.classList.add('no-zoom');
  __fsEl('fullscreenViewer').classList.add('active');
  __fsUpdateArrows();
}

function __fsStep(d) {
  var viewer = __fsEl('fullscreenViewer');
  if (!viewer || !viewer.classList.contains('active')) return;
  var i = fsIndex + d;
  if (i < 0 || i >= fsGallery.length) return;
  fsIndex = i;
  __fsShow(fsGallery[i]);
  __fsUpdateArrows();
}

function fsPrev() { __fsStep(-1); }
function fsNext() { __fsStep(1); }

function fsTogglePlay() {
  var v = __fsEl('fullscreenVideo');
  if (!fsIsVideo || !v) return;
  if (v.paused) v.play().catch(function () {}); else v.pause();
  __fsShowControls(true);
}

function closeFullscreen() {
  var viewer = __fsEl('fullscreenViewer');
  if (!viewer) return;
  __fsStopVideo();
  clearTimeout(__fsHideTimer);
  __fsHideTimer = null;
  fsToken++;
  fsIsVideo = false;
  fsMediaFileId = null;
  viewer.classList.remove('video-mode', 'fs-busy', 'ctl-hidden', 'active');
  document.body.classList.remove('no-zoom');
  var stage = __fsEl('fsStage');
  if (stage) { stage.style.transform = ''; stage.style.opacity = ''; stage.style.transition = ''; }
  fullscreenZoomLevel = 1;
}

// The record of the shown file, for what its metadata says about how it was uploaded.
function __fsChunked(fileId) {
  for (var i = 0; i < messages.length; i++) {
    var f = messages[i].file_info;
    if (!f || String(f.id) !== String(fileId)) continue;
    var meta = f.file_meta;
    if (typeof meta === 'string') { try { meta = JSON.parse(meta); } catch (e) { meta = null; } }
    return !!(meta && typeof meta === 'object' && meta.base_nonce);
  }
  return false;
}

function __fsSaveMedia(fileId) {
  showToast('Сохраняю…');
  return __invoke('save_media_file', { fileId: Number(fileId), sender: fsMediaSender }).then(function () {
    showToast('Сохранено');
  }, function (e) {
    var text = __errorText(e);
    if (text.indexOf('__cancelled__') >= 0) return;
    showToast('Не удалось сохранить: ' + text, true);
  });
}

function downloadFullscreenImage() {
  if (fsIsVideo) {
    if (!__fsNumericId(fsMediaFileId)) { showToast('Видео ещё не загружено', true); return Promise.resolve(); }
    return __fsSaveMedia(fsMediaFileId);
  }
  // A file uploaded in pieces is saved whole by the back end, not as the picture shown.
  if (__fsNumericId(fsMediaFileId) && __fsChunked(fsMediaFileId)) return __fsSaveMedia(fsMediaFileId);
  if (currentFullscreenImageData && currentFullscreenFileName) {
    return qt.saveFullscreenImage(currentFullscreenImageData, currentFullscreenFileName);
  }
  return Promise.resolve();
}

/* ---------- video events, keys and gestures ---------- */
(function () {
  var viewer = __fsEl('fullscreenViewer');
  var v = __fsEl('fullscreenVideo');
  var seek = __fsEl('fsSeek');
  var stage = __fsEl('fsStage');
  if (!viewer || !v || !stage) return;

  setInterval(function () {
    if (fsIsVideo && !v.paused && viewer.classList.contains('active')) __fsTimes();
  }, 200);
  v.addEventListener('timeupdate', __fsTimes);
  ['loadedmetadata', 'durationchange', 'loadeddata'].forEach(function (n) {
    v.addEventListener(n, function () { __fsEl('fsDur').textContent = fmtSec(mediaDur(v)); });
  });
  v.addEventListener('play', function () { __fsCenterIcon(); __fsShowControls(true); });
  v.addEventListener('playing', function () { viewer.classList.remove('fs-busy'); __fsCenterIcon(); });
  v.addEventListener('pause', function () { __fsCenterIcon(); __fsShowControls(false); });
  v.addEventListener('ended', function () { __fsCenterIcon(); __fsShowControls(false); });
  v.addEventListener('waiting', function () { if (fsIsVideo && v.getAttribute('src')) viewer.classList.add('fs-busy'); });

  if (seek) {
    seek.addEventListener('pointerdown', function () { __fsDragging = true; __fsShowControls(false); });
    seek.addEventListener('input', function () {
      __fsEl('fsCur').textContent = fmtSec(Number(seek.value) / 1000 * mediaDur(v));
    });
    var commit = function () {
      __fsDragging = false;
      var d = mediaDur(v);
      if (d > 0) v.currentTime = Number(seek.value) / 1000 * d;
      __fsShowControls(true);
    };
    seek.addEventListener('change', commit);
    seek.addEventListener('pointerup', commit);
  }

  document.addEventListener('keydown', function (e) {
    if (!viewer.classList.contains('active')) return;
    if (e.key === 'ArrowLeft') fsPrev();
    else if (e.key === 'ArrowRight') fsNext();
    else if (e.key === ' ' && fsIsVideo) { e.preventDefault(); fsTogglePlay(); }
  });

  // A picture dragged natively would cancel the pointer and with it every swipe.
  viewer.addEventListener('dragstart', function (e) { e.preventDefault(); });
  var g = null;
  viewer.addEventListener('pointerdown', function (e) {
    var t = e.target;
    if (t.closest && t.closest('button, input, .fs-controls, .fs-center-btn, .fullscreen-header')) return;
    if (fullscreenZoomLevel > 1) return;
    g = { x: e.clientX, y: e.clientY, at: Date.now(), axis: null, dx: 0, dy: 0 };
    stage.style.transition = 'none';
  });
  viewer.addEventListener('pointermove', function (e) {
    if (!g) return;
    g.dx = e.clientX - g.x;
    g.dy = e.clientY - g.y;
    if (!g.axis && (Math.abs(g.dx) > 10 || Math.abs(g.dy) > 10)) g.axis = Math.abs(g.dx) > Math.abs(g.dy) ? 'h' : 'v';
    if (g.axis === 'v') {
      stage.style.transform = 'translateY(' + g.dy + 'px)';
      stage.style.opacity = String(Math.max(0.25, 1 - Math.abs(g.dy) / 420));
    } else if (g.axis === 'h') {
      var none = (g.dx > 0 && fsIndex === 0) || (g.dx < 0 && fsIndex >= fsGallery.length - 1);
      stage.style.transform = 'translateX(' + (none ? g.dx / 4 : g.dx) + 'px)';
    }
  });
  var back = function () {
    stage.style.transition = 'transform 0.18s, opacity 0.18s';
    stage.style.transform = '';
    stage.style.opacity = '';
  };
  viewer.addEventListener('pointerup', function (e) {
    if (!g) return;
    var s = g;
    g = null;
    var quick = Date.now() - s.at <= 300;
    back();
    if (s.axis === 'v') {
      var ady = Math.abs(s.dy);
      if (ady > 80 || (quick && ady > 32)) closeFullscreen();
    } else if (s.axis === 'h') {
      var adx = Math.abs(s.dx);
      if (adx > 35 || (quick && adx > 12)) { if (s.dx > 0) fsPrev(); else fsNext(); }
    } else {
      var w = window.innerWidth;
      if (e.clientX <= w * FS_EDGE) fsPrev();
      else if (e.clientX >= w * (1 - FS_EDGE)) fsNext();
      else if (fsIsVideo) {
        if (viewer.classList.contains('ctl-hidden')) __fsShowControls(true);
        else viewer.classList.add('ctl-hidden');
      }
    }
  });
  viewer.addEventListener('pointercancel', function () { g = null; back(); });
})();
