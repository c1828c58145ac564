// The chat page's periodic pull and narrow-layout panel toggle; then video and
// round-video playback.

setInterval(function () {
  if (currentContact && !document.hidden) pullNewMessages();
}, 15000);

function toggleContacts() {
  var left = document.getElementById('leftPanel');
  if (left) left.classList.toggle('show');
}

window.addEventListener('resize', function () {
  isMobile = window.innerWidth <= 768;
  if (!isMobile) {
    var left = document.getElementById('leftPanel');
    if (left) left.classList.remove('show');
  }
});

/* ---------- video in the message list ---------- */
var AUTO_VIDEO_BYTES = 50331648;
var videoUrls = {};
var videoPending = {};
var videoObserver = null;

function fmtSec(sec) {
  var s = Math.floor(Number(sec) > 0 ? Number(sec) : 0);
  var two = function (n) { return (n < 10 ? '0' : '') + n; };
  var h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  return h ? h + ':' + two(m) + ':' + two(r) : m + ':' + two(r);
}

// A media element's duration in seconds: its own when believable, else the recorded one.
function mediaDur(v) {
  if (!v) return 0;
  var d = v.duration;
  if (isFinite(d) && d > 0 && d < 86400) {
    if (d * 1000 > Number(v.dataset.durationMs || 0)) v.dataset.durationMs = String(Math.round(d * 1000));
    return d;
  }
  return Number(v.dataset.durationMs || 0) / 1000;
}

function healDuration(v, cb) {
  var f = function () { cb(mediaDur(v)); };
  v.addEventListener('loadedmetadata', f);
  v.addEventListener('durationchange', f);
}

function __mediaSleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

// The asset URL of a file's decrypted local copy; one preparation per file at a time. owner names
// whose file it is ({sender} of a message, {storyAuthor} of a story); none for the user's own.
function prepareVideo(fileId, owner) {
  var key = String(fileId);
  if (videoUrls[key]) return Promise.resolve(videoUrls[key]);
  var args = { fileId: Number(fileId), sender: (owner && owner.sender) || null,
    storyAuthor: (owner && owner.storyAuthor) || null };
  var pendingKey = key + '\n' + (args.sender || '') + '\n' + (args.storyAuthor || '');
  if (videoPending[pendingKey]) return videoPending[pendingKey];
  var p = (async function () {
    var last = null;
    for (var i = 0; i < 3; i++) {
      if (i) await __mediaSleep(900);
      try {
        var r = await __invoke('file_media_prepare', args);
        if (!r || !r.path) throw new Error('no path');
        var url = shellBridge.assetUrl(r.path);
        videoUrls[key] = url;
        return url;
      } catch (e) { last = e; }
    }
    throw last;
  })();
  videoPending[pendingKey] = p;
  var drop = function () { if (videoPending[pendingKey] === p) delete videoPending[pendingKey]; };
  p.then(drop, drop);
  return p;
}

__listen('orvanta://media-progress', function (ev) {
  var p = ev && ev.payload ? ev.payload : {};
  if (p.file_id === undefined || p.file_id === null) return;
  var text = String(p.pct) + '%';
  var sel = '.video-wrap[data-file-id="' + CSS.escape(String(p.file_id)) + '"] .video-pct';
  document.querySelectorAll(sel).forEach(function (el) { el.textContent = text; });
  if (String(fsMediaFileId) === String(p.file_id)) {
    var pct = document.getElementById('fsLoadPct');
    if (pct) pct.textContent = text;
  }
});

function __videoPreview(wrap) {
  var v = wrap.querySelector('video');
  if (!v || v.dataset.played === '1' || wrap.dataset.played === '1') return;
  if (v.getAttribute('src')) { v.play().catch(function () {}); return; }
  if (wrap.classList.contains('loading')) return;
  if (v.dataset.localUrl) {
    v.src = v.dataset.localUrl;
    v.play().catch(function () {});
    return;
  }
  var id = Number(v.dataset.fileId);
  if (!isFinite(id) || String(v.dataset.fileId).trim() === '') return;
  if (Number(v.dataset.fileSize || 0) > AUTO_VIDEO_BYTES) return;
  wrap.classList.add('loading');
  prepareVideo(id, { sender: v.dataset.senderLogin }).then(function (url) {
    wrap.classList.remove('loading');
    if (!wrap.isConnected) return;
    v.src = url;
    v.play().catch(function () {});
  }, function () { wrap.classList.remove('loading'); });
}

function __ensureVideoObserver() {
  if (videoObserver || typeof IntersectionObserver === 'undefined') return videoObserver;
  videoObserver = new IntersectionObserver(function (entries) {
    entries.forEach(function (en) {
      if (en.isIntersecting) __videoPreview(en.target);
      else {
        var v = en.target.querySelector('video');
        if (v && !v.paused) v.pause();
      }
    });
  }, { threshold: 0.4 });
  return videoObserver;
}

function makeVideoEl(m, inAlbum, cellClass) {
  var f = (m && m.file_info) || {};
  var wrap = document.createElement('div');
  wrap.className = 'video-wrap' + (inAlbum ? ' in-album album-vid' : '');
  wrap.setAttribute('data-file-id', String(f.id));
  var v = document.createElement('video');
  v.className = 'message-video' + (cellClass ? ' ' + cellClass : '');
  v.muted = true;
  v.playsInline = true;
  v.setAttribute('playsinline', '');
  v.preload = 'none';
  if (f.thumbnail) v.poster = 'data:image/jpeg;base64,' + f.thumbnail;
  v.dataset.fileId = String(f.id);
  if ((m && m.sender_login) || f.sender_login) v.dataset.senderLogin = String((m && m.sender_login) || f.sender_login);
  v.dataset.fileName = String(f.name || 'video.mp4');
  v.dataset.fileType = String(f.type || 'video/mp4');
  v.dataset.fileSize = String(Number(f.size || 0));
  v.dataset.durationMs = String(Number(f.duration_ms || 0));
  v.dataset.isVideo = '1';
  if (f.local_url) v.dataset.localUrl = String(f.local_url);
  var badge = document.createElement('span');
  badge.className = 'video-badge';
  badge.textContent = fmtSec(Number(f.duration_ms || 0) / 1000);
  var spin = document.createElement('div');
  spin.className = 'video-spin';
  spin.appendChild(document.createElement('span')).className = 'video-spinner';
  spin.appendChild(document.createElement('span')).className = 'video-pct';
  var play = document.createElement('div');
  play.className = 'video-play';
  wrap.appendChild(v);
  wrap.appendChild(badge);
  wrap.appendChild(spin);
  wrap.appendChild(play);
  healDuration(v, function (d) { if (!wrap.classList.contains('playing')) badge.textContent = fmtSec(d); });
  v.addEventListener('play', function () { wrap.classList.add('playing'); });
  v.addEventListener('pause', function () { wrap.classList.remove('playing'); });
  v.addEventListener('ended', function () {
    wrap.dataset.played = '1';
    v.dataset.played = '1';
    wrap.classList.remove('playing');
    v.pause();
    v.currentTime = 0;
    badge.textContent = fmtSec(mediaDur(v));
  });
  v.addEventListener('timeupdate', function () {
    if (wrap.classList.contains('playing')) badge.textContent = fmtSec(Math.max(0, mediaDur(v) - v.currentTime));
  });
  wrap.addEventListener('click', function (e) {
    e.stopPropagation();
    if (!v.paused) v.pause();
    openFullscreen(v);
  });
  if (!inAlbum) {
    var obs = __ensureVideoObserver();
    if (obs) obs.observe(wrap);
  }
  return wrap;
}

// Before a full redraw: the old elements go, and with them what watched them.
function stopVideoAutoplay() {
  if (videoObserver) { videoObserver.disconnect(); videoObserver = null; }
  if (typeof circleObserver !== 'undefined' && circleObserver) { circleObserver.disconnect(); circleObserver = null; }
}

function closeCircleEnlarged() {
  if (typeof cpClose === 'function') cpClose();
}
