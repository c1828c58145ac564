// Voice messages: the hold-to-record microphone button (which also records circles), the
// composer's send/microphone swap and the shared voice player. Then the trust badge and the
// safety-number dialog.

/* ---------- recording ---------- */
var mediaRecorder = null;
var recChunks = [];
var recStream = null;
var recStartTs = 0;
var recTimer = null;
var recState = 'idle';
var recPending = false;
var releaseWhilePending = false;
var holdStartY = 0;
var recMode = 'voice';
var micHoldTimer = null;
var micPressY = 0;
var micStartX = 0;
var micMoved = false;
var MIC_HOLD_MS = 180;
var LOCK_DIST = 70;
var VOICE_MIN_MS = 600;
var MIC_ICON_VOICE = '<svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0014 0"/><path d="M12 18v3"/></svg>';
var MIC_ICON_CIRCLE = '<svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="6" width="13" height="12" rx="2"/><path d="M16 10l5-3v10l-5-3z"/></svg>';

// The send button while there is something to send, else the microphone.
function updateComposerButtons() {
  var input = document.getElementById('messageInput');
  var send = document.getElementById('sendBtn');
  var mic = document.getElementById('micBtn');
  var empty = (!input || input.value.trim() === '') && !(typeof pendingAtt !== 'undefined' && pendingAtt.length);
  if (mic) mic.style.display = empty ? 'flex' : 'none';
  if (send) send.style.display = empty ? 'none' : '';
}

function showRecLock(on) {
  var lock = document.getElementById('recLock');
  if (!lock) return;
  lock.classList.toggle('show', !!on);
  if (!on) lock.classList.remove('near');
}

function __micIcon() {
  var mic = document.getElementById('micBtn');
  if (mic) mic.innerHTML = recMode === 'circle' ? MIC_ICON_CIRCLE : MIC_ICON_VOICE;
}

async function __startVoiceRecording() {
  try {
    recStream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (e) {
    showToast('Нет доступа к микрофону', true);
    return false;
  }
  var type = MediaRecorder.isTypeSupported('audio/webm;codecs=opus') ? 'audio/webm;codecs=opus' : 'audio/webm';
  try {
    mediaRecorder = new MediaRecorder(recStream, { mimeType: type, audioBitsPerSecond: 32000 });
  } catch (e) {
    try { mediaRecorder = new MediaRecorder(recStream); } catch (e2) { mediaRecorder = null; }
  }
  if (!mediaRecorder) {
    showToast('Запись не поддерживается', true);
    recStream.getTracks().forEach(function (t) { t.stop(); });
    recStream = null;
    return false;
  }
  recChunks = [];
  mediaRecorder.ondataavailable = function (e) { if (e.data && e.data.size) recChunks.push(e.data); };
  mediaRecorder.start();
  recStartTs = Date.now();
  var time = document.getElementById('recTime');
  if (time) time.textContent = '0:00';
  var hint = document.getElementById('recHint');
  if (hint) hint.textContent = '↑ вверх — заблокировать, отпусти — отправить';
  var panel = document.querySelector('.input-panel');
  if (panel) panel.style.display = 'none';
  var bar = document.getElementById('recordingBar');
  if (bar) { bar.classList.add('show'); bar.classList.remove('locked'); }
  clearInterval(recTimer);
  recTimer = setInterval(function () {
    if (time) time.textContent = fmtSec((Date.now() - recStartTs) / 1000);
  }, 250);
  return true;
}

function __closeRecordingUI() {
  clearInterval(recTimer);
  recTimer = null;
  var bar = document.getElementById('recordingBar');
  if (bar) bar.classList.remove('show', 'locked');
  var panel = document.querySelector('.input-panel');
  if (panel) panel.style.display = 'flex';
  recState = 'idle';
  showRecLock(false);
  updateComposerButtons();
}

function __stopRecStream() {
  if (recStream) recStream.getTracks().forEach(function (t) { t.stop(); });
  recStream = null;
}

function stopAndSendRecording() {
  var r = mediaRecorder;
  if (!r || r.state !== 'recording') { __closeRecordingUI(); return; }
  var len = Date.now() - recStartTs;
  var login = currentContact ? currentContact.login : null;
  mediaRecorder = null;
  r.onstop = function () {
    __stopRecStream();
    __closeRecordingUI();
    var chunks = recChunks;
    recChunks = [];
    if (len < VOICE_MIN_MS || !login) return;
    var blob = new Blob(chunks, { type: 'audio/webm' });
    computeWaveform(blob, 40).then(function (wave) {
      return blob.arrayBuffer().then(function (buf) {
        return qt.sendVoice(login, arrayBufToB64(buf), len, wave);
      });
    }).catch(function (e) { showToast('ГС: ' + __errorText(e), true); });
  };
  r.stop();
}

function cancelRecording() {
  var r = mediaRecorder;
  mediaRecorder = null;
  if (r && r.state === 'recording') {
    r.onstop = function () { __stopRecStream(); };
    r.stop();
  } else {
    __stopRecStream();
  }
  recChunks = [];
  __closeRecordingUI();
}

function __lockRecording() {
  if (recState !== 'holding') return;
  recState = 'locked';
  __micUnlisten();
  showRecLock(false);
  if (recMode === 'circle') {
    crLockUI();
  } else {
    var bar = document.getElementById('recordingBar');
    if (bar) bar.classList.add('locked');
    var hint = document.getElementById('recHint');
    if (hint) hint.textContent = 'Запись заблокирована';
  }
}

function __stopAndSendMode() {
  if (recMode === 'circle') crStopSend(); else stopAndSendRecording();
}

function __micMove(e) {
  if (recState !== 'holding') return;
  var up = holdStartY - e.clientY;
  var lock = document.getElementById('recLock');
  if (lock) lock.classList.toggle('near', up > LOCK_DIST / 2);
  if (up > LOCK_DIST) __lockRecording();
}

function __micUp() {
  if (recPending) { releaseWhilePending = true; return; }
  __micUnlisten();
  if (recState === 'holding') {
    recState = 'idle';
    showRecLock(false);
    __stopAndSendMode();
  }
}

function __micListen() {
  window.addEventListener('pointermove', __micMove);
  window.addEventListener('pointerup', __micUp);
  window.addEventListener('pointercancel', __micUp);
}

function __micUnlisten() {
  window.removeEventListener('pointermove', __micMove);
  window.removeEventListener('pointerup', __micUp);
  window.removeEventListener('pointercancel', __micUp);
}

async function __beginHold(y) {
  holdStartY = y;
  releaseWhilePending = false;
  recPending = true;
  __micListen();
  var ok = false;
  try {
    ok = recMode === 'circle' ? await startCircleRecording() : await __startVoiceRecording();
  } catch (e) { ok = false; }
  recPending = false;
  if (!ok) {
    __micUnlisten();
    recState = 'idle';
    showRecLock(false);
    return;
  }
  recState = 'holding';
  if (releaseWhilePending) {
    __micUnlisten();
    showRecLock(false);
    recState = 'idle';
    __stopAndSendMode();
    return;
  }
  if (recMode === 'voice') showRecLock(true);
}

function __micPressMove(e) {
  if (!micHoldTimer) return;
  if (Math.abs(e.clientX - micStartX) > 8 || Math.abs(e.clientY - micPressY) > 8) micMoved = true;
  if (micPressY - e.clientY > 12) {
    __micPressEnd();
    __beginHold(e.clientY);
  }
}

function __micPressUp() {
  if (!micHoldTimer) return;
  __micPressEnd();
  if (micMoved) return;
  recMode = recMode === 'voice' ? 'circle' : 'voice';
  __micIcon();
  if (recMode === 'circle') warmCamera();
}

function __micPressEnd() {
  clearTimeout(micHoldTimer);
  micHoldTimer = null;
  window.removeEventListener('pointermove', __micPressMove);
  window.removeEventListener('pointerup', __micPressUp);
  window.removeEventListener('pointercancel', __micPressUp);
}

(function () {
  var mic = document.getElementById('micBtn');
  if (!mic) return;
  __micIcon();
  mic.addEventListener('pointerdown', function (e) {
    if (recState !== 'idle' || recPending || micHoldTimer) return;
    if (!currentContact) { showToast('Сначала выберите контакт', true); return; }
    e.preventDefault();
    micStartX = e.clientX;
    micPressY = e.clientY;
    micMoved = false;
    window.addEventListener('pointermove', __micPressMove);
    window.addEventListener('pointerup', __micPressUp);
    window.addEventListener('pointercancel', __micPressUp);
    micHoldTimer = setTimeout(function () {
      __micPressEnd();
      __beginHold(micPressY);
    }, MIC_HOLD_MS);
  });
})();

/* ---------- the voice player ---------- */
// Rates the engine refuses play at 1.
function __voiceRate() {
  var s = Number(voiceSpeed);
  return s >= 0.0625 && s <= 16 ? s : 1;
}

function __voiceBars(el) { return el ? el.querySelectorAll('.voice-wave .wbar') : []; }

// A recording's container does not say how long it is (the engine reports Infinity until it has
// played through); the message says what the recorder measured.
function __voiceLength(a) {
  if (!a) return 0;
  if (isFinite(a.duration) && a.duration > 0) return a.duration;
  var ms = voicePlayer.el ? Number(voicePlayer.el.getAttribute('data-duration')) : 0;
  return ms > 0 ? ms / 1000 : 0;
}

function __voiceProgress() {
  var a = voicePlayer.audio;
  var len = __voiceLength(a);
  if (!(len > 0)) return;
  var frac = Math.min(1, a.currentTime / len);
  var fill = document.getElementById('vtFill');
  if (fill) fill.style.width = frac * 100 + '%';
  var bars = __voiceBars(voicePlayer.el);
  var n = Math.round(frac * bars.length);
  for (var i = 0; i < bars.length; i++) bars[i].classList.toggle('played', i < n);
}

function __voiceUI() {
  var a = voicePlayer.audio;
  var playing = !!a && !a.paused;
  var t = document.getElementById('vtToggle');
  if (t) t.innerHTML = playing ? ICON_PAUSE : ICON_PLAY;
  document.querySelectorAll('.voice-msg').forEach(function (m) {
    var b = m.querySelector('.voice-play');
    if (b) b.innerHTML = m === voicePlayer.el && playing ? ICON_PAUSE : ICON_PLAY;
  });
  var name = document.getElementById('vtName');
  if (name) name.textContent = voicePlayer.name || '';
  var sp = document.getElementById('vtSpeed');
  if (sp) sp.textContent = __voiceRate() + 'x';
}

function __voiceStopAudio() {
  var a = voicePlayer.audio;
  if (a) {
    a.onended = null;
    try { a.pause(); } catch (e) { /* already stopped */ }
    if (a.__url) URL.revokeObjectURL(a.__url);
  }
  __voiceBars(voicePlayer.el).forEach(function (b) { b.classList.remove('played'); });
  var el = voicePlayer.el;
  var btn = el ? el.querySelector('.voice-play') : null;
  if (btn) btn.innerHTML = ICON_PLAY;
  voicePlayer.audio = null;
  voicePlayer.fileId = null;
  voicePlayer.el = null;
}

function __voiceNext(el) {
  var box = document.getElementById('messageContainer');
  if (!box || !el) return null;
  var all = Array.prototype.slice.call(box.querySelectorAll('.voice-msg'));
  var i = all.indexOf(el);
  return i >= 0 && i + 1 < all.length ? all[i + 1] : null;
}

// Counts the starts and stops of the player: a load that finishes after a later one began, or
// after the player was stopped, is dropped.
var __voiceLoadSeq = 0;

async function __voiceStart(fileId, el) {
  __voiceStopAudio();
  // One sound at a time: a round video playing stops.
  if (cpState) cpClose();
  var seq = ++__voiceLoadSeq;
  var r;
  try {
    var sender = el ? el.getAttribute('data-sender-login') : null;
    r = await __invoke('get_voice_data', { fileId: Number(fileId), sender: sender || null });
  } catch (e) {
    if (seq === __voiceLoadSeq) showToast('Не удалось загрузить голосовое', true);
    return;
  }
  if (seq !== __voiceLoadSeq) return;
  if (!r || !r.data) return;
  var url = URL.createObjectURL(b64ToBlob(r.data, 'audio/webm'));
  var a = new Audio(url);
  a.__url = url;
  a.playbackRate = __voiceRate();
  var c = currentContact;
  voicePlayer.audio = a;
  voicePlayer.fileId = fileId;
  voicePlayer.el = el;
  voicePlayer.name = c ? String(c.display_name || c.username || c.login || 'Голосовое') : 'Голосовое';
  a.addEventListener('timeupdate', __voiceProgress);
  a.addEventListener('play', __voiceUI);
  a.addEventListener('pause', __voiceUI);
  a.onended = function () {
    if (voicePlayer.audio !== a) return;
    var ended = voicePlayer.el;
    __voiceBars(ended).forEach(function (b) { b.classList.remove('played'); });
    var next = __voiceNext(ended);
    if (next) {
      __voiceStart(next.getAttribute('data-file-id'), next);
      return;
    }
    __voiceStopAudio();
    var bar = document.getElementById('voiceTopbar');
    if (bar) bar.classList.remove('show');
  };
  a.play().catch(function () {});
  __showVoiceBar();
  __voiceUI();
}

// The bar takes its height from the top of the list: the list scrolls on by as much, so that
// what is in view, the bubble that plays among it, stays where it was.
function __showVoiceBar() {
  var bar = document.getElementById('voiceTopbar');
  if (!bar || bar.classList.contains('show')) return;
  var box = document.getElementById('messageContainer');
  var was = box ? box.clientHeight : 0;
  bar.classList.add('show');
  if (box) __scrollInstant(box, box.scrollTop + was - box.clientHeight);
}

function voiceToggle(fileId, el) {
  if (selectMode) return;
  var bubble = el && el.closest ? el.closest('.message-received') : null;
  if (bubble && bubble.getAttribute('data-mgid') && typeof markPlayed === 'function') {
    markPlayed(bubble.getAttribute('data-mgid'), true);
  }
  if (String(voicePlayer.fileId) === String(fileId) && voicePlayer.audio) {
    if (voicePlayer.audio.paused) voicePlayer.audio.play().catch(function () {});
    else voicePlayer.audio.pause();
    __voiceUI();
    return;
  }
  __voiceStart(fileId, el);
}

function voiceTogglePlay() {
  var a = voicePlayer.audio;
  if (!a) return;
  if (a.paused) a.play().catch(function () {}); else a.pause();
  __voiceUI();
}

function __seekFrac(e, el) {
  var r = el.getBoundingClientRect();
  return Math.max(0, Math.min(1, (e.clientX - r.left) / (r.width || 1)));
}

function voiceSeekFromBar(e) {
  var a = voicePlayer.audio;
  var track = document.getElementById('vtTrack');
  var len = __voiceLength(a);
  if (!a || !track || !(len > 0)) return;
  a.currentTime = __seekFrac(e, track) * len;
  __voiceProgress();
}

function voiceSeekFromMsg(e, el) {
  var id = el.getAttribute('data-file-id');
  if (String(voicePlayer.fileId) !== String(id) || !voicePlayer.audio) {
    __voiceStart(id, el);
    return;
  }
  var a = voicePlayer.audio;
  var wave = el.querySelector('.voice-wave');
  var len = __voiceLength(a);
  if (!wave || !(len > 0)) return;
  a.currentTime = __seekFrac(e, wave) * len;
  __voiceProgress();
}

function voiceCycleSpeed() {
  voiceSpeed = voiceSpeed === 1 ? 1.5 : voiceSpeed === 1.5 ? 2 : 1;
  try { localStorage.setItem('voiceSpeed', String(voiceSpeed)); } catch (e) { /* kept for this page */ }
  if (voicePlayer.audio) voicePlayer.audio.playbackRate = __voiceRate();
  __voiceUI();
}

function voiceStop() {
  __voiceLoadSeq++;
  __voiceStopAudio();
  var bar = document.getElementById('voiceTopbar');
  if (bar) bar.classList.remove('show');
}

// A call that rings or starts takes the sound: both players stop.
function stopPlayers() {
  voiceStop();
  if (cpState) cpClose();
}

function relinkVoiceEl() {
  if (!voicePlayer.audio) return;
  var box = document.getElementById('messageContainer');
  var el = box ? box.querySelector('.voice-msg[data-file-id="' + CSS.escape(String(voicePlayer.fileId)) + '"]') : null;
  if (el) voicePlayer.el = el;
  __voiceProgress();
  __voiceUI();
}

/* ---------- trust badge and safety-number dialog ---------- */
var TRUST_LOOKS = {
  verified: ['🔒 verified', '#1f8a4c', '#e8f5ec'],
  unchanged: ['🔒', '#555', '#eee'],
  unknown: ['🔒 new', '#7a5b00', '#fff3cd'],
  changed: ['⚠ key changed', '#a51c1c', '#fdecea'],
};

function renderTrustBadge(state) {
  var name = document.getElementById('chatName');
  if (!name) return;
  var s = Object.prototype.hasOwnProperty.call(TRUST_LOOKS, state) ? state : 'unknown';
  var badge = document.getElementById('chatTrustBadge');
  if (!badge) {
    badge = document.createElement('span');
    badge.id = 'chatTrustBadge';
    badge.style.cssText = 'margin-left:8px;padding:2px 6px;border-radius:10px;font-size:11px;' +
      'font-weight:bold;cursor:pointer;vertical-align:middle;display:inline-block;';
    badge.addEventListener('click', function () {
      if (currentContact) qt.viewSafetyNumber(currentContact.login);
    });
    name.parentNode.insertBefore(badge, name.nextSibling);
  }
  var look = TRUST_LOOKS[s];
  badge.textContent = look[0];
  badge.style.color = look[1];
  badge.style.background = look[2];
  badge.title = s;
  badge.setAttribute('data-state', s);
}

function refreshTrustBadge(login) {
  try {
    if (!qt.getPeerTrustState || !login) return;
    renderTrustBadge(qt.getPeerTrustState(login) || 'unknown');
  } catch (e) {
    renderTrustBadge('unknown');
  }
}

// The dialog's layout; its colours come from the style sheets (`.safety-*`), in either theme.
var SAFETY_FIELD = 'padding:8px 12px;border-radius:12px;outline:none;';
var SAFETY_BUTTON = 'font:inherit;font-weight:600;font-size:14px;border:none;border-radius:25px;padding:9px 18px;cursor:pointer;';

function __safetyModal() {
  var modal = document.getElementById('safetyModal');
  if (modal) return modal;
  modal = document.createElement('div');
  modal.id = 'safetyModal';
  modal.style.cssText = 'position:fixed;inset:0;background:rgba(0,0,0,0.55);z-index:9999;display:none;' +
    'align-items:center;justify-content:center;';
  var card = document.createElement('div');
  card.className = 'safety-card';
  card.style.cssText = 'border-radius:8px;padding:24px;max-width:560px;width:92%;' +
    'max-height:92vh;overflow:auto;font-family:inherit;box-sizing:border-box;';
  var add = function (tag, css, text, cls) {
    var e = document.createElement(tag);
    if (css) e.style.cssText = css;
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    card.appendChild(e);
    return e;
  };
  add('h3', 'margin:0 0 12px;font-size:18px;font-weight:600;', 'Защитные номера');
  add('div', 'margin-bottom:12px;').id = 'safetyChange';
  add('pre', 'font-family:Menlo,Consolas,monospace;font-size:16px;letter-spacing:1px;text-align:center;' +
    'line-height:1.5;padding:12px;border-radius:6px;margin:0 0 12px;', undefined, 'safety-digits').id = 'safetyDigits';
  add('div', 'font-size:13px;margin-bottom:4px;', 'Скан-код:');
  var scan = add('input', 'width:100%;box-sizing:border-box;font-family:Menlo,Consolas,monospace;font-size:11px;margin-bottom:12px;' +
    SAFETY_FIELD, undefined, 'safety-field');
  scan.id = 'safetyScanCode';
  scan.readOnly = true;
  add('p', 'font-size:13px;margin:0 0 12px;line-height:1.4;', ['Сравните 60 цифр или скан-код с собеседником через надёжный канал',
    '(голосом, при встрече). Если они совпадают, переписка не перехвачена.',
    'Если они изменились — кто-то мог заменить ключи.'].join(' '), 'safety-note');
  add('div', 'font-size:13px;margin-bottom:4px;', 'Вставьте скан-код собеседника для автоматической проверки:');
  var row = add('div', 'display:flex;gap:8px;margin-bottom:16px;');
  var peer = document.createElement('input');
  peer.id = 'safetyPeerCode';
  peer.className = 'safety-field';
  peer.placeholder = 'OCSAFETYv1:...';
  peer.style.cssText = 'flex:1;min-width:0;font-family:Menlo,Consolas,monospace;font-size:11px;' + SAFETY_FIELD;
  var verify = document.createElement('button');
  verify.type = 'button';
  verify.id = 'safetyVerifyBtn';
  verify.textContent = 'Проверить';
  verify.style.cssText = SAFETY_BUTTON + 'background:linear-gradient(135deg,#667eea,#764ba2);color:#fff;';
  row.appendChild(peer);
  row.appendChild(verify);
  var btns = add('div', 'display:flex;justify-content:flex-end;gap:8px;');
  var mark = document.createElement('button');
  mark.type = 'button';
  mark.id = 'safetyMarkVerifiedBtn';
  mark.textContent = 'Отметить проверенным';
  mark.style.cssText = SAFETY_BUTTON + 'background:#2e9b57;color:#fff;';
  var close = document.createElement('button');
  close.type = 'button';
  close.id = 'safetyCloseBtn';
  close.className = 'safety-close';
  close.textContent = 'Закрыть';
  close.style.cssText = SAFETY_BUTTON;
  btns.appendChild(mark);
  btns.appendChild(close);
  modal.appendChild(card);
  document.body.appendChild(modal);
  close.addEventListener('click', function () { modal.style.display = 'none'; });
  mark.addEventListener('click', function () {
    var who = modal.dataset.peer;
    modal.style.display = 'none';
    if (who) qt.markPeerVerified(who, scan.value);
  });
  verify.addEventListener('click', function () {
    var who = modal.dataset.peer;
    if (who) qt.verifyScanCode(who, peer.value);
  });
  return modal;
}

var SAFETY_BANNERS = {
  changed: ['bold', '⚠ Ключ собеседника изменился. Подтвердите личность по другому каналу прежде чем продолжить переписку.'],
  unknown: ['normal', 'Это первая встреча с этим контактом. Проверьте номера и подтвердите.'],
  unchanged: ['normal', '✓ Ключ собеседника не менялся с момента последней проверки.'],
};

function showSafetyNumber(info) {
  info = info || {};
  var modal = __safetyModal();
  modal.dataset.peer = String(info.peer || '');
  document.getElementById('safetyDigits').textContent = String(info.pretty || '');
  document.getElementById('safetyScanCode').value = String(info.scan_code || '');
  document.getElementById('safetyPeerCode').value = '';
  // Green only for a key known not to have changed.
  var change = info.change === 'changed' || info.change === 'unchanged' ? info.change : 'unknown';
  var look = SAFETY_BANNERS[change];
  var banner = document.getElementById('safetyChange');
  banner.className = 'safety-banner';
  banner.style.cssText = 'margin-bottom:12px;padding:10px;border-radius:6px;font-weight:' + look[0] + ';';
  banner.setAttribute('data-change', change);
  banner.textContent = look[1];
  modal.style.display = 'flex';
}

function requestSafetyNumber() {
  if (typeof closeChatMenu === 'function') closeChatMenu();
  if (currentContact) qt.viewSafetyNumber(currentContact.login);
}

/* ---------- upload progress ---------- */
function showProgress(pct) {
  updateProgress(pct);
}
