// Round-video messages: the circles in the list, their player, and the recorder. The story
// rings follow in their own block.

/* ---------- round video: circles in the list ---------- */
var CIRCLE_MAX_MS = 60000;
var CR_CIRC = 2 * Math.PI * 48;
var cpState = null;
var circleObserver = null;

function ringSet(el, frac) {
  if (!el) return;
  var f = Math.max(0, Math.min(1, Number(frac) || 0));
  el.setAttribute('stroke-dasharray', String(CR_CIRC));
  el.setAttribute('stroke-dashoffset', String(CR_CIRC * (1 - f)));
}

function __svg(tag, attrs) {
  var e = document.createElementNS('http://www.w3.org/2000/svg', tag);
  Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
  return e;
}

function __circleBackground(wrap) {
  var v = wrap.querySelector('video');
  if (!v || v.dataset.enlarged === '1') return;
  if (v.getAttribute('src')) {
    v.muted = true;
    v.loop = true;
    v.play().catch(function () {});
    return;
  }
  if (wrap.classList.contains('cp-loading')) return;
  var id = Number(v.dataset.fileId);
  if (String(v.dataset.fileId).trim() === '' || !isFinite(id)) return;
  wrap.classList.add('cp-loading');
  prepareVideo(id, { sender: v.dataset.senderLogin }).then(function (url) {
    wrap.classList.remove('cp-loading');
    if (v.dataset.enlarged === '1' || v.getAttribute('src')) return;
    v.src = url;
    v.muted = true;
    v.loop = true;
    v.play().catch(function () {});
  }, function () { wrap.classList.remove('cp-loading'); });
}

function __ensureCircleObserver() {
  if (circleObserver || typeof IntersectionObserver === 'undefined') return circleObserver;
  circleObserver = new IntersectionObserver(function (entries) {
    entries.forEach(function (en) {
      var v = en.target.querySelector('video');
      if (!v || v.dataset.enlarged === '1') return;
      if (en.isIntersecting) __circleBackground(en.target);
      else if (!v.paused) v.pause();
    });
  }, { threshold: 0.55 });
  return circleObserver;
}

function makeCircleEl(m) {
  var f = (m && m.file_info) || {};
  var wrap = document.createElement('div');
  wrap.className = 'circle-wrap';
  wrap.setAttribute('data-file-id', String(f.id));
  var inner = document.createElement('div');
  inner.className = 'circle-inner';
  var v = document.createElement('video');
  v.className = 'circle-video';
  v.muted = true;
  v.loop = true;
  v.playsInline = true;
  v.setAttribute('playsinline', '');
  v.preload = 'none';
  if (f.thumbnail) v.poster = 'data:image/jpeg;base64,' + f.thumbnail;
  v.dataset.fileId = String(f.id);
  if ((m && m.sender_login) || f.sender_login) v.dataset.senderLogin = String((m && m.sender_login) || f.sender_login);
  v.dataset.durationMs = String(Number(f.duration_ms || 0));
  v.dataset.isCircle = '1';
  if (f.local_url) v.dataset.localUrl = String(f.local_url);
  var ring = __svg('svg', { class: 'cr-ring', viewBox: '0 0 100 100' });
  ring.appendChild(__svg('circle', { class: 'cr-track', cx: '50', cy: '50', r: '48', fill: 'none' }));
  var prog = __svg('circle', { class: 'cr-prog', cx: '50', cy: '50', r: '48', fill: 'none' });
  ring.appendChild(prog);
  ringSet(prog, 0);
  var hit = document.createElement('div');
  hit.className = 'circle-ringhit';
  var center = document.createElement('div');
  center.className = 'circle-center';
  var spin = document.createElement('div');
  spin.className = 'circle-spin';
  var ctime = document.createElement('div');
  ctime.className = 'circle-ctime';
  inner.appendChild(v);
  inner.appendChild(ring);
  inner.appendChild(hit);
  inner.appendChild(center);
  inner.appendChild(spin);
  inner.appendChild(ctime);
  var info = document.createElement('div');
  info.className = 'circle-info';
  info.textContent = fmtSec(Number(f.duration_ms || 0) / 1000);
  wrap.appendChild(inner);
  wrap.appendChild(info);

  healDuration(v, function (d) {
    if (!wrap.classList.contains('cp-enlarged') && !wrap.classList.contains('cp-away')) info.textContent = fmtSec(d);
  });
  v.addEventListener('timeupdate', function () {
    if (!wrap.classList.contains('cp-enlarged')) return;
    var d = mediaDur(v);
    ringSet(prog, d > 0 ? v.currentTime / d : 0);
    ctime.textContent = fmtSec(Math.max(0, d - v.currentTime));
  });
  wrap.addEventListener('click', function (e) {
    if (wrap.classList.contains('cp-enlarged') || wrap.classList.contains('cp-away')) return;
    e.stopPropagation();
    cpOpen(wrap);
  });
  center.addEventListener('click', function (e) {
    if (!wrap.classList.contains('cp-enlarged')) return;
    e.stopPropagation();
    if (v.paused) v.play().catch(function () {}); else v.pause();
  });
  var seeking = false;
  var seekAt = function (e) {
    var d = mediaDur(v);
    if (!(d > 0) || !isFinite(d)) return;
    var r = inner.getBoundingClientRect();
    var ang = Math.atan2(e.clientX - (r.left + r.width / 2), -(e.clientY - (r.top + r.height / 2)));
    if (ang < 0) ang += 2 * Math.PI;
    var frac = ang / (2 * Math.PI);
    v.currentTime = Math.max(0, Math.min(d - 0.05, frac * d));
    ringSet(prog, frac);
  };
  hit.addEventListener('pointerdown', function (e) {
    if (!wrap.classList.contains('cp-enlarged') || wrap.classList.contains('cp-away')) return;
    e.preventDefault();
    e.stopPropagation();
    seeking = true;
    try { hit.setPointerCapture(e.pointerId); } catch (err) { /* pointer gone */ }
    seekAt(e);
  });
  hit.addEventListener('pointermove', function (e) { if (seeking) seekAt(e); });
  var endSeek = function () { seeking = false; };
  hit.addEventListener('pointerup', endSeek);
  hit.addEventListener('pointercancel', endSeek);
  hit.addEventListener('click', function (e) { e.stopPropagation(); });

  if (f.local_url) {
    v.src = String(f.local_url);
    v.play().catch(function () {});
  }
  var obs = __ensureCircleObserver();
  if (obs) obs.observe(wrap);
  return wrap;
}

/* ---------- round video: the player ---------- */
var __cpRaf = 0;
var __cpScrollBound = false;

function __cpVideo(wrap) { return wrap ? wrap.querySelector('video') : null; }

// An enlarged circle's message takes the full width of the list.
function __cpWide(wrap, on) {
  var bubble = wrap.closest('.message');
  if (bubble) bubble.classList.toggle('cp-wide', on);
}

// A bubble whose video sits in the mini circle takes it back, so that the mini circle holds
// only the current one.
function __cpTakeBack(wrap) {
  if (__cpVideo(wrap)) return;
  var mini = document.getElementById('cpMini');
  var vid = mini ? mini.querySelector('video[data-file-id="' + CSS.escape(wrap.getAttribute('data-file-id') || '') + '"]') : null;
  var inner = wrap.querySelector('.circle-inner');
  if (vid && inner) inner.insertBefore(vid, inner.firstChild);
}

function cpOpen(wrap) {
  if (selectMode) return;
  var bubble = wrap.closest('.message');
  if (bubble && bubble.classList.contains('message-received') && bubble.getAttribute('data-mgid') &&
      typeof markPlayed === 'function') {
    markPlayed(bubble.getAttribute('data-mgid'), true);
  }
  var box = document.getElementById('messageContainer');
  var wraps = box ? Array.prototype.slice.call(box.querySelectorAll('.circle-wrap')) : [wrap];
  var idx = wraps.indexOf(wrap);
  if (idx < 0) { wraps = [wrap]; idx = 0; }
  if (cpState) cpClose();
  // One sound at a time: a voice message playing or loading stops.
  voiceStop();
  cpState = { wraps: wraps, idx: idx, mini: false, speed: 1 };
  __cpBindChrome();
  var tick = function () {
    if (!cpState) return;
    __cpUpdate();
    __cpRaf = requestAnimationFrame(tick);
  };
  __cpRaf = requestAnimationFrame(tick);
  cpEnlarge(idx, false);
}

async function cpEnlarge(i, keepMini) {
  var st = cpState;
  if (!st) return;
  if (i < 0 || i >= st.wraps.length) { cpClose(); return; }
  st.wraps.forEach(function (w, k) {
    var v = __cpVideo(w);
    if (v) v.dataset.enlarged = '1';
    if (k === i) return;
    __cpTakeBack(w);
    v = __cpVideo(w);
    w.classList.remove('cp-enlarged', 'cp-away', 'cp-loading');
    __cpWide(w, false);
    if (v) { v.onended = null; v.pause(); }
  });
  st.idx = i;
  document.body.classList.add('cp-open');
  var wrap = st.wraps[i];
  var v = __cpVideo(wrap);
  if (!v) return;
  if (!v.getAttribute('src')) {
    var url = v.dataset.localUrl || videoUrls[String(v.dataset.fileId)];
    if (!url) {
      wrap.classList.add('cp-loading');
      try { url = await prepareVideo(Number(v.dataset.fileId), { sender: v.dataset.senderLogin }); } catch (e) { url = null; }
      wrap.classList.remove('cp-loading');
    }
    if (cpState !== st || st.idx !== i) return;
    if (!url) { showToast('Не удалось загрузить кружок', true); return; }
    v.src = url;
  }
  v.muted = false;
  v.loop = false;
  v.playbackRate = st.speed;
  v.currentTime = 0;
  v.onended = function () {
    if (cpState !== st || st.idx !== i) return;
    cpEnlarge(i + 1, st.mini);
  };
  if (keepMini) __cpPlaceMini(wrap);
  else {
    __cpPlaceInline(wrap);
    wrap.scrollIntoView({ behavior: 'smooth', block: 'center' });
  }
  try {
    await v.play();
  } catch (e) {
    if (cpState !== st || st.idx !== i) return;
    var src = v.src;
    v.src = src;
    v.load();
    v.play().catch(function () {});
  }
  __cpUpdate();
}

function __cpPlaceInline(wrap) {
  var v = __cpVideo(wrap) || (cpState && cpState.video);
  var inner = wrap.querySelector('.circle-inner');
  var mini = document.getElementById('cpMini');
  var vid = mini && mini.querySelector('video');
  if (vid && vid.dataset.fileId === wrap.getAttribute('data-file-id') && inner) inner.insertBefore(vid, inner.firstChild);
  else if (v && inner && v.parentNode !== inner) inner.insertBefore(v, inner.firstChild);
  if (mini) mini.classList.remove('show');
  wrap.classList.add('cp-enlarged');
  wrap.classList.remove('cp-away');
  __cpWide(wrap, true);
  if (cpState) cpState.mini = false;
  __cpShowBar();
}

function __cpPlaceMini(wrap) {
  var v = __cpVideo(wrap);
  var mini = document.getElementById('cpMini');
  if (v && mini) {
    mini.appendChild(v);
    mini.classList.add('show');
  }
  if (cpState) cpState.video = v;
  wrap.classList.remove('cp-enlarged');
  wrap.classList.add('cp-away');
  __cpWide(wrap, false);
  if (cpState) cpState.mini = true;
  __cpShowBar();
  // Over the list's top corner, below the header and the player bar, whose buttons stay free;
  // where the user has dragged it, it stays.
  var box = document.getElementById('messageContainer');
  if (mini && !mini.style.left && box) {
    var r = box.getBoundingClientRect();
    mini.style.top = r.height ? Math.round(r.top + 8) + 'px' : '';
  }
}

function __cpCurrentVideo() {
  if (!cpState) return null;
  var wrap = cpState.wraps[cpState.idx];
  if (cpState.mini) {
    var mini = document.getElementById('cpMini');
    return mini ? mini.querySelector('video') : null;
  }
  return __cpVideo(wrap);
}

function __cpShowBar() {
  var bar = document.getElementById('cpTopbar');
  var name = document.getElementById('cpTbName');
  if (name) {
    var c = currentContact;
    name.textContent = c ? String(c.display_name || c.username || c.login || '') : '';
  }
  __cpUpdate();
  if (bar) bar.classList.add('show');
}

function __cpUpdate() {
  if (!cpState) return;
  var v = __cpCurrentVideo();
  var speed = document.getElementById('cpTbSpeed');
  if (speed) speed.textContent = cpState.speed + 'x';
  var toggle = document.getElementById('cpTbToggle');
  if (toggle && v) toggle.innerHTML = v.paused ? ICON_PLAY : ICON_PAUSE;
  var fill = document.getElementById('cpTbFill');
  if (fill && v) {
    var d = mediaDur(v);
    fill.style.width = (d > 0 ? Math.min(100, v.currentTime / d * 100) : 0) + '%';
  }
  var wrap = cpState.wraps[cpState.idx];
  if (wrap && v && wrap.classList.contains('cp-enlarged')) {
    var dd = mediaDur(v);
    ringSet(wrap.querySelector('.cr-prog'), dd > 0 ? v.currentTime / dd : 0);
    var ct = wrap.querySelector('.circle-ctime');
    if (ct) ct.textContent = fmtSec(Math.max(0, dd - v.currentTime));
  }
}

function __cpVisible(wrap) {
  var box = document.getElementById('messageContainer');
  if (!box || !wrap.isConnected) return false;
  var r = wrap.getBoundingClientRect();
  var b = box.getBoundingClientRect();
  return r.height > 4 && r.bottom > b.top + 30 && r.top < b.bottom - 30;
}

function cpToggle() {
  var v = __cpCurrentVideo();
  if (!v) return;
  if (v.paused) v.play().catch(function () {}); else v.pause();
  __cpUpdate();
}

function __cpBindChrome() {
  if (__cpScrollBound) return;
  __cpScrollBound = true;
  var box = document.getElementById('messageContainer');
  if (box) {
    box.addEventListener('scroll', function () {
      if (!cpState) return;
      var wrap = cpState.wraps[cpState.idx];
      if (!wrap) return;
      var vis = __cpVisible(wrap);
      if (!vis && !cpState.mini) __cpPlaceMini(wrap);
      else if (vis && cpState.mini) __cpPlaceInline(wrap);
    });
  }
  var on = function (id, fn) { var el = document.getElementById(id); if (el) el.addEventListener('click', fn); };
  on('cpTbClose', function () { cpClose(); });
  on('cpTbToggle', cpToggle);
  on('cpTbSpeed', function () {
    if (!cpState) return;
    cpState.speed = cpState.speed === 1 ? 1.5 : cpState.speed === 1.5 ? 2 : 1;
    var v = __cpCurrentVideo();
    if (v) v.playbackRate = cpState.speed;
    __cpUpdate();
  });
  on('cpTbTrack', function (e) {
    var v = __cpCurrentVideo();
    var d = mediaDur(v);
    if (!v || !(d > 0)) return;
    var r = e.currentTarget.getBoundingClientRect();
    var frac = Math.max(0, Math.min(1, (e.clientX - r.left) / (r.width || 1)));
    v.currentTime = Math.min(d - 0.05, frac * d);
    __cpUpdate();
  });
  var mini = document.getElementById('cpMini');
  if (mini) {
    var drag = null;
    mini.addEventListener('pointerdown', function (e) {
      var r = mini.getBoundingClientRect();
      drag = { x: e.clientX, y: e.clientY, left: r.left, top: r.top, moved: false };
      mini.style.right = 'auto';
      mini.style.left = r.left + 'px';
      mini.style.top = r.top + 'px';
      try { mini.setPointerCapture(e.pointerId); } catch (err) { /* pointer gone */ }
    });
    mini.addEventListener('pointermove', function (e) {
      if (!drag) return;
      var dx = e.clientX - drag.x, dy = e.clientY - drag.y;
      if (Math.abs(dx) > 4 || Math.abs(dy) > 4) drag.moved = true;
      if (!drag.moved) return;
      var w = mini.offsetWidth, h = mini.offsetHeight;
      mini.style.left = Math.max(4, Math.min(window.innerWidth - w - 4, drag.left + dx)) + 'px';
      mini.style.top = Math.max(4, Math.min(window.innerHeight - h - 4, drag.top + dy)) + 'px';
    });
    mini.addEventListener('pointerup', function () {
      var was = drag;
      drag = null;
      if (was && !was.moved) cpToggle();
    });
    mini.addEventListener('pointercancel', function () { drag = null; });
  }
}

function cpClose() {
  var st = cpState;
  if (!st) return;
  cancelAnimationFrame(__cpRaf);
  var mini = document.getElementById('cpMini');
  var miniVid = mini ? mini.querySelector('video') : null;
  st.wraps.forEach(function (w) {
    w.classList.remove('cp-enlarged', 'cp-away', 'cp-loading');
    __cpWide(w, false);
    var inner = w.querySelector('.circle-inner');
    var v = __cpVideo(w);
    if (!v && miniVid && miniVid.dataset.fileId === w.getAttribute('data-file-id')) {
      v = miniVid;
      if (inner) inner.insertBefore(v, inner.firstChild);
    }
    if (!v) return;
    v.onended = null;
    v.muted = true;
    v.loop = true;
    v.playbackRate = 1;
    delete v.dataset.enlarged;
  });
  if (mini) {
    mini.classList.remove('show');
    mini.style.left = '';
    mini.style.top = '';
    mini.style.right = '';
  }
  var bar = document.getElementById('cpTopbar');
  if (bar) bar.classList.remove('show');
  document.body.classList.remove('cp-open');
  cpState = null;
}

/* ---------- round video: the camera ---------- */
async function getCamVideo(facing) {
  var first;
  try {
    return await navigator.mediaDevices.getUserMedia({
      video: { facingMode: { exact: facing }, width: { ideal: 640 }, height: { ideal: 640 } }, audio: false,
    });
  } catch (e) { /* the next way */ }
  try {
    return await navigator.mediaDevices.getUserMedia({ video: { facingMode: facing }, audio: false });
  } catch (e) { first = e; }
  try {
    var cams = (await navigator.mediaDevices.enumerateDevices()).filter(function (d) { return d.kind === 'videoinput'; });
    var re = facing === 'environment' ? /back|rear|environ/i : /front|face|user/i;
    var pick = cams.filter(function (d) { return re.test(d.label || ''); })[0];
    if (!pick && cams.length > 1) pick = facing === 'environment' ? cams[cams.length - 1] : cams[0];
    if (pick) return await navigator.mediaDevices.getUserMedia({ video: { deviceId: { exact: pick.deviceId } }, audio: false });
  } catch (e) { /* the error of the plain request is the one to tell */ }
  throw first;
}

function warmCamera() {
  try {
    navigator.mediaDevices.getUserMedia({ video: true }).then(function (s) {
      s.getTracks().forEach(function (t) { t.stop(); });
    }, function () {});
  } catch (e) { /* no camera */ }
}

/* ---------- round video: the recorder ---------- */
var crFacing = 'user';
var crZoom = 1;
var crCamStream = null, crMicStream = null, crRecorder = null, crChunks = [], crStartTs = 0;
var crTimer = null, crTrack = null, crTorch = false, crPaused = false, crPausedTotal = 0, crPausedAt = 0;
var crCanvas = null, crCtx = null, crRaf = 0, crCanvasStream = null;
var crDrawn = false;   // the canvas holds a camera picture

function __crElapsed() {
  if (!crStartTs) return 0;
  var now = crPaused ? crPausedAt : Date.now();
  return Math.max(0, now - crStartTs - crPausedTotal);
}

function __crApplyTransform() {
  var prev = document.getElementById('crrPreview');
  var circle = document.getElementById('crrCircle');
  if (circle) circle.classList.toggle('mirror', crFacing === 'user');
  if (prev) prev.style.transform = (crFacing === 'user' ? 'scaleX(-1) ' : '') + 'scale(' + crZoom + ')';
}

function __crTorchButton() {
  var b = document.getElementById('crrFlash');
  var caps = {};
  try { caps = crTrack && crTrack.getCapabilities ? crTrack.getCapabilities() : {}; } catch (e) { caps = {}; }
  if (b) {
    b.style.display = caps && caps.torch ? '' : 'none';
    b.classList.toggle('on', crTorch);
  }
}

function __crStopStreams() {
  cancelAnimationFrame(crRaf);
  crRaf = 0;
  [crCanvasStream, crCamStream, crMicStream].forEach(function (s) {
    if (s) s.getTracks().forEach(function (t) { t.stop(); });
  });
  crCanvasStream = null;
  crCamStream = null;
  crMicStream = null;
  crTrack = null;
  crCanvas = null;
  crCtx = null;
  crStartTs = 0;
}

function __crCloseOverlay() {
  clearInterval(crTimer);
  crTimer = null;
  var rec = document.getElementById('circleRec');
  if (rec) rec.classList.remove('show', 'locked');
  var panel = document.querySelector('.input-panel');
  if (panel) panel.style.display = 'flex';
  var prev = document.getElementById('crrPreview');
  if (prev) prev.srcObject = null;
}

function __crDraw() {
  var prev = document.getElementById('crrPreview');
  if (!crCtx) return;
  if (prev && prev.videoWidth) {
    var side = Math.min(prev.videoWidth, prev.videoHeight) / crZoom;
    crCtx.drawImage(prev, (prev.videoWidth - side) / 2, (prev.videoHeight - side) / 2, side, side, 0, 0, 480, 480);
    crDrawn = true;
  }
  if (crStartTs && !crPaused && crRecorder) {
    var el = __crElapsed();
    ringSet(document.getElementById('crrRing'), el / CIRCLE_MAX_MS);
    if (el >= CIRCLE_MAX_MS) { crStopSend(); return; }
  }
  crRaf = requestAnimationFrame(__crDraw);
}

async function startCircleRecording() {
  try {
    crMicStream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (e) {
    showToast('Нет доступа к микрофону', true);
    return false;
  }
  try {
    crCamStream = await getCamVideo(crFacing);
  } catch (e) {
    showToast('Нет доступа к камере', true);
    __crStopStreams();
    return false;
  }
  crTrack = crCamStream.getVideoTracks()[0] || null;
  var prev = document.getElementById('crrPreview');
  if (prev) {
    prev.muted = true;
    prev.playsInline = true;
    prev.srcObject = crCamStream;
    prev.play().catch(function () {});
  }
  crChunks = [];
  crZoom = 1;
  crTorch = false;
  crPaused = false;
  crPausedTotal = 0;
  crPausedAt = 0;
  __crApplyTransform();
  var pauseBtn = document.getElementById('crrPause');
  if (pauseBtn) pauseBtn.classList.remove('paused');
  ringSet(document.getElementById('crrRing'), 0);
  crCanvas = document.createElement('canvas');
  crCanvas.width = 480;
  crCanvas.height = 480;
  crCtx = crCanvas.getContext('2d');
  crDrawn = false;
  crRaf = requestAnimationFrame(__crDraw);
  // A camera gives its first picture a moment after it opens. The recording starts with that
  // picture: an engine that begins the file at its first frame would otherwise lose as much as
  // the clock had already counted.
  for (var waited = 0; !crDrawn && crCtx && waited < 3000; waited += 20) {
    await new Promise(function (r) { setTimeout(r, 20); });
  }
  if (!crCtx) return false;
  crCanvasStream = crCanvas.captureStream(30);
  var mic = crMicStream.getAudioTracks()[0];
  if (mic) crCanvasStream.addTrack(mic);
  var types = ['video/webm;codecs=vp8,opus', 'video/webm'];
  var type = 'video/mp4';
  for (var i = 0; i < types.length; i++) {
    if (MediaRecorder.isTypeSupported(types[i])) { type = types[i]; break; }
  }
  try {
    crRecorder = new MediaRecorder(crCanvasStream, { mimeType: type, videoBitsPerSecond: 1500000, audioBitsPerSecond: 48000 });
  } catch (e) {
    try { crRecorder = new MediaRecorder(crCanvasStream); } catch (e2) { crRecorder = null; }
  }
  if (!crRecorder) {
    showToast('Запись видео не поддерживается', true);
    __crStopStreams();
    return false;
  }
  crRecorder.ondataavailable = function (e) { if (e.data && e.data.size) crChunks.push(e.data); };
  // The clock counts from the call that starts the recorder: its file begins there. Its start
  // event would be later by as long as the page is busy, and the file longer than the clock.
  crRecorder.start(200);
  crStartTs = Date.now();
  var rec = document.getElementById('circleRec');
  if (rec) { rec.classList.add('show'); rec.classList.remove('locked'); }
  var panel = document.querySelector('.input-panel');
  if (panel) panel.style.display = 'none';
  var time = document.getElementById('crrTime');
  if (time) time.textContent = '0:00';
  crTimer = setInterval(function () {
    if (crPaused || !time) return;
    time.textContent = fmtSec(__crElapsed() / 1000);
  }, 200);
  __crTorchButton();
  return true;
}

function crLockUI() {
  var rec = document.getElementById('circleRec');
  if (rec) rec.classList.add('locked');
}

function crStopSend() {
  var r = crRecorder;
  if (!r || r.state === 'inactive') {
    crRecorder = null;
    __crCloseOverlay();
    recState = 'idle';
    return;
  }
  var len = __crElapsed();
  var chunks = crChunks;
  crRecorder = null;
  try {
    r.onstop = function () {
      var type = r.mimeType || 'video/webm';
      __crStopStreams();
      __crCloseOverlay();
      recState = 'idle';
      if (len < 1000) { showToast('Минимум 1 секунда', true); return; }
      var blob = new Blob(chunks, { type: type });
      if (!blob.size) { showToast('Пустая запись, повторите', true); return; }
      sendCircle(blob, len);
    };
    r.stop();
  } catch (e) {
    __crStopStreams();
    __crCloseOverlay();
    recState = 'idle';
  }
}

function crCancel() {
  var r = crRecorder;
  crRecorder = null;
  if (r && r.state !== 'inactive') {
    r.onstop = function () { __crStopStreams(); };
    try { r.stop(); } catch (e) { /* already stopped */ }
  }
  __crStopStreams();
  crChunks = [];
  __crCloseOverlay();
  recState = 'idle';
  showRecLock(false);
}

function crTogglePause() {
  var r = crRecorder;
  if (!r) return;
  var btn = document.getElementById('crrPause');
  if (!crPaused) {
    try { r.pause(); } catch (e) { return; }
    crPaused = true;
    crPausedAt = Date.now();
  } else {
    try { r.resume(); } catch (e) { return; }
    crPausedTotal += Date.now() - crPausedAt;
    crPaused = false;
  }
  if (btn) btn.classList.toggle('paused', crPaused);
}

async function crFlip() {
  crFacing = crFacing === 'user' ? 'environment' : 'user';
  if (crCamStream) crCamStream.getTracks().forEach(function (t) { t.stop(); });
  try {
    crCamStream = await getCamVideo(crFacing);
    crTrack = crCamStream.getVideoTracks()[0] || null;
    var prev = document.getElementById('crrPreview');
    if (prev) { prev.srcObject = crCamStream; prev.play().catch(function () {}); }
    crTorch = false;
    __crApplyTransform();
    __crTorchButton();
  } catch (e) {
    showToast('Не удалось сменить камеру', true);
  }
}

function crToggleTorch() {
  if (!crTrack) return;
  crTorch = !crTorch;
  crTrack.applyConstraints({ advanced: [{ torch: crTorch }] }).catch(function () {
    crTorch = false;
    showToast('Вспышка недоступна', true);
    __crTorchButton();
  });
  __crTorchButton();
}

function __crSetZoom(z) {
  crZoom = Math.max(1, Math.min(4, z));
  __crApplyTransform();
  var caps = {};
  try { caps = crTrack && crTrack.getCapabilities ? crTrack.getCapabilities() : {}; } catch (e) { caps = {}; }
  if (caps && caps.zoom) {
    var z2 = Math.max(caps.zoom.min, Math.min(caps.zoom.max, crZoom));
    crTrack.applyConstraints({ advanced: [{ zoom: z2 }] }).catch(function () {});
  }
}

(function () {
  var on = function (id, fn) { var el = document.getElementById(id); if (el) el.addEventListener('click', fn); };
  on('crrCancel', crCancel);
  on('crrSend', crStopSend);
  on('crrPause', crTogglePause);
  on('crrFlip', crFlip);
  on('crrFlash', crToggleTorch);
  var circle = document.getElementById('crrCircle');
  if (!circle) return;
  var pinch = null;
  var dist = function (t) { return Math.hypot(t[0].clientX - t[1].clientX, t[0].clientY - t[1].clientY); };
  circle.addEventListener('touchstart', function (e) {
    if (e.touches.length === 2) pinch = { d: dist(e.touches) || 1, z: crZoom };
  }, { passive: true });
  circle.addEventListener('touchmove', function (e) {
    if (!pinch || e.touches.length !== 2) return;
    e.preventDefault();
    __crSetZoom(pinch.z * dist(e.touches) / pinch.d);
  }, { passive: false });
  circle.addEventListener('touchend', function () { pinch = null; });
})();

/* ---------- round video: sending ---------- */
async function sendCircle(blob, lenMs) {
  if (!currentContact) return;
  var login = currentContact.login;
  if (peerRestrict(login, 'c')) {
    showToast('Пользователь запретил кружки', true);
    return;
  }
  var type = blob.type || 'video/webm';
  var file = new File([blob], 'circle.webm', { type: type });
  var t = await makeVideoThumb(file, 360);
  var n = ++attSeq;
  var url = URL.createObjectURL(blob);
  var it = {
    n: n, file: file, isImage: false, isVideo: true, isCircle: true, thumb: t && t.thumb ? t.thumb : null,
    dur: lenMs || (t ? Math.round((t.dur || 0) * 1000) : 0), w: t ? t.w || 0 : 0, h: t ? t.h || 0 : 0,
    url: url, chunked: true, albumId: null, albumTotal: null,
  };
  var mgid = 'cm_' + n + '_' + Math.random().toString(36).slice(2, 10);
  var now = Date.now();
  var msg = {
    id: 'local_msg_' + n, sender_login: currentUser, message_group_id: mgid, message_text: '',
    decrypted_text: '', has_file: 1, is_image_only: false, display_time: localDisplayTime(),
    client_timestamp: new Date(now).toISOString(), __local: true, __localAt: now,
    file_info: {
      id: 'local_' + n, name: 'circle.webm', type: type, size: file.size, is_image_only: false,
      is_video: true, is_circle: true, duration_ms: it.dur, thumbnail: it.thumb, local_url: url,
      is_encrypted: true,
    },
  };
  messages.push(msg);
  forceScroll = true;
  displayMessages(messages);
  try {
    var fin = await uploadChunked(it, function (p) { updateProgress(Math.min(99, p)); });
    updateProgress(100);
    var r = await __invoke('send_uploaded_file', {
      receiverLogin: login, fileId: fin.file_id, fileMetaJson: JSON.stringify(fin.file_meta), text: '', mgid: mgid,
    });
    var fi = r && r.file_info ? r.file_info : {};
    if (fi.id !== undefined) msg.file_info.id = fi.id;
    if (fi.file_meta !== undefined) msg.file_info.file_meta = fi.file_meta;
    if (r && r.__sent === true) markSent(mgid);
  } catch (e) {
    updateProgress(100);
    showToast('Кружок не отправился', true);
  }
}

/* ---------- story rings ---------- */
// One arc per story item around an avatar: green while unseen, grey once seen.
var STORY_SVG_NS = 'http://www.w3.org/2000/svg';

function storyRingSvgEl(items) {
  var list = Array.isArray(items) ? items : [];
  var n = Math.max(1, list.length);
  var C = 2 * Math.PI * 27;
  var seg = 360 / n;
  var gap = n > 1 ? 10 : 0;
  var arc = (seg - gap) / 360 * C;
  var svg = document.createElementNS(STORY_SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 60 60');
  svg.setAttribute('class', 'story-ring-svg');
  for (var i = 0; i < n; i++) {
    var it = list[i];
    var c = document.createElementNS(STORY_SVG_NS, 'circle');
    c.setAttribute('cx', '30');
    c.setAttribute('cy', '30');
    c.setAttribute('r', '27');
    c.setAttribute('fill', 'none');
    c.setAttribute('stroke-width', '3');
    c.setAttribute('stroke-linecap', 'round');
    c.setAttribute('stroke', it && !it.seen ? '#33d15f' : '#c9c9c9');
    c.setAttribute('stroke-dasharray', arc.toFixed(2) + ' ' + (C - arc).toFixed(2));
    c.setAttribute('transform', 'rotate(' + (i * seg - 90 + gap / 2) + ' 30 30)');
    svg.appendChild(c);
  }
  return svg;
}

function applyRing(el, items) {
  if (!el) return;
  var old = el.querySelectorAll('svg.story-ring-svg');
  for (var i = 0; i < old.length; i++) old[i].remove();
  el.insertBefore(storyRingSvgEl(items), el.firstChild);
}

