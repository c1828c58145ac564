// The message list and the composer: records from the back end become bubbles (text, images,
// albums, videos, voice, files), only the newest part of a long chat is drawn, unchanged
// content is not redrawn, and just-sent messages survive refreshes until the server lists them.

var forceScroll = false;
var LOCAL_SURVIVAL_MS = 120000;
var ALBUM_ARRIVAL_MS = 25000;
var ALBUM_MAX = 10;
var RENDER_STEP = 40;

/* ---------- voice player state (played by the voice script) ---------- */
var voiceSpeed = (function () {
  try {
    var v = Number(localStorage.getItem('voiceSpeed'));
    return v > 0 ? v : 1;
  } catch (e) { return 1; }
})();
var voicePlayer = { audio: null, fileId: null, el: null, name: '' };
var ICON_PLAY = '<svg viewBox="0 0 24 24" width="19" height="19" fill="currentColor"><path d="M8 5v14l11-7z"/></svg>';
var ICON_PAUSE = '<svg viewBox="0 0 24 24" width="19" height="19" fill="currentColor"><path d="M6 5h4v14H6zM14 5h4v14h-4z"/></svg>';
var PLACEHOLDER_IMG = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

/* ---------- small helpers ---------- */
function escapeHtmlLocal(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// __b64Pairs holds the two base64 characters of every 12 bits, laid out as one 16-bit store
// writes them in this machine's byte order.
var __b64Pairs = null;

function __b64PairTable() {
  var abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  var little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  var t = new Uint16Array(4096);
  for (var k = 0; k < 4096; k++) {
    var hi = abc.charCodeAt(k >> 6), lo = abc.charCodeAt(k & 63);
    t[k] = little ? hi | (lo << 8) : (hi << 8) | lo;
  }
  return t;
}

// arrayBufToB64 is the base64 of an ArrayBuffer's (or a typed array's) bytes. A file piece is
// megabytes: the browser's own encoder where it has one, else a table of 12-bit pairs several
// times faster than btoa over a string of the bytes.
function arrayBufToB64(buf) {
  var bytes = ArrayBuffer.isView(buf) ? new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength)
                                      : new Uint8Array(buf);
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  if (!__b64Pairs) __b64Pairs = __b64PairTable();
  var n = bytes.length, full = n - n % 3;
  var out = new Uint8Array(Math.ceil(n / 3) * 4);
  var pairs = new Uint16Array(out.buffer), j = 0;
  for (var i = 0; i < full; i += 3) {
    var v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    pairs[j++] = __b64Pairs[v >> 12];
    pairs[j++] = __b64Pairs[v & 4095];
  }
  var text = new TextDecoder().decode(out.subarray(0, j * 2));
  if (full === n) return text;
  var rest = bytes[full] << 16 | (n - full === 2 ? bytes[full + 1] << 8 : 0);
  var abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  return text + abc[rest >> 18] + abc[(rest >> 12) & 63] +
    (n - full === 2 ? abc[(rest >> 6) & 63] : '=') + '=';
}

function b64ToBlob(b64, type) {
  var bin = atob(String(b64));
  var bytes = new Uint8Array(bin.length);
  for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type: type || 'application/octet-stream' });
}

function fmtDur(ms) {
  var s = Math.max(0, Math.round(Number(ms || 0) / 1000));
  var sec = s % 60;
  return Math.floor(s / 60) + ':' + (sec < 10 ? '0' : '') + sec;
}

function defaultWave() {
  var out = [];
  for (var i = 0; i < 40; i++) out.push(18 + Math.round(34 * Math.abs(Math.sin(0.7 * i))));
  return out;
}

function __el(tag, cls) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  return e;
}

function __hasText(m) {
  return typeof m.message_text === 'string' && m.message_text.trim() !== '';
}

function __isImageFile(m) {
  var f = m.file_info || {};
  return String(f.type || '').indexOf('image/') === 0 && m.is_image_only === true;
}

function __isVideoFile(m) {
  var f = m.file_info || {};
  return !!f.is_video || String(f.type || '').indexOf('video/') === 0;
}

// A record that may join an album: a file sent as a photo, or a video.
function __isAlbumMedia(m) {
  if (!m.has_file || !m.file_info || !m.file_info.album_id) return false;
  if (m.file_info.is_voice || m.file_info.is_circle) return false;
  return m.is_image_only === true || __isVideoFile(m);
}

function __thumbSrc(f) {
  return f && f.thumbnail ? 'data:image/jpeg;base64,' + f.thumbnail : PLACEHOLDER_IMG;
}

// Rows of an album grid: up to three cells a row, and never a row of one after the first.
function albumRowSizes(n) {
  var rows = [];
  while (n > 0) {
    if (n <= 3) { rows.push(n); n = 0; }
    else if (n === 4) { rows.push(2, 2); n = 0; }
    else { rows.push(3); n -= 3; }
  }
  return rows;
}

/* ---------- bubble parts ---------- */
function __imageEl(m, cls, withSize) {
  var f = m.file_info || {};
  var img = __el('img', cls);
  img.alt = '';
  img.src = __thumbSrc(f);
  if (!f.thumbnail) img.style.opacity = '0.5';
  img.setAttribute('data-file-id', String(f.id));
  var sender = m.sender_login || f.sender_login;
  if (sender) img.setAttribute('data-sender-login', String(sender));
  img.setAttribute('data-file-name', String(f.name || 'image.jpg'));
  img.setAttribute('data-file-type', String(f.type || 'image/jpeg'));
  if (withSize) img.setAttribute('data-file-size', String(f.size || 0));
  img.addEventListener('click', function () { openFullscreen(img); });
  return img;
}

function __fileIcon(type) {
  type = String(type || '');
  if (type.indexOf('image/') === 0) return '🖼️';
  if (type.indexOf('audio/') === 0) return '🎵';
  if (type.indexOf('video/') === 0) return '🎥';
  return '📄';
}

function __fileTile(m) {
  var f = m.file_info || {};
  var box = __el('div', 'file-attachment');
  var tile = __el('div', 'file-preview');
  tile.setAttribute('data-file-id', String(f.id));
  tile.setAttribute('data-file-name', String(f.name || 'file'));
  tile.setAttribute('data-file-type', String(f.type || 'application/octet-stream'));
  tile.setAttribute('data-file-size', String(f.size || 0));
  tile.setAttribute('data-is-encrypted', f.is_encrypted ? '1' : '0');
  if (f.encrypted_key) tile.setAttribute('data-encrypted-key', String(f.encrypted_key));
  if (f.nonce_file) tile.setAttribute('data-nonce-file', String(f.nonce_file));
  if (m.sender_login || f.sender_login) tile.setAttribute('data-sender-login', String(m.sender_login || f.sender_login));
  tile.addEventListener('click', function () { downloadFile(tile); });
  var icon = __el('div', 'file-icon');
  icon.textContent = __fileIcon(f.type);
  var info = __el('div', 'file-info');
  var name = __el('div', 'file-name');
  name.textContent = String(f.name || 'Файл');
  var size = __el('div', 'file-size');
  var bytes = Number(f.size || 0);
  size.textContent = bytes ? (bytes / 1024).toFixed(1) + ' KB' : '';
  info.appendChild(name);
  info.appendChild(size);
  tile.appendChild(icon);
  tile.appendChild(info);
  box.appendChild(tile);
  return box;
}

function __fileElement(m) {
  var f = m.file_info || {};
  if (f.is_voice) return createVoiceElement(f, m.sender_login);
  if (f.is_circle) return makeCircleEl(m) || __fileTile(m);
  if (__isVideoFile(m)) return makeVideoEl(m, false) || __fileTile(m);
  if (__isImageFile(m)) return __imageEl(m, 'message-image', true);
  return __fileTile(m);
}

function __textEl(html, extra) {
  var t = __el('div', 'message-text' + (extra ? ' ' + extra : ''));
  // The back end renders message texts to sanitised HTML; nothing else is inserted as markup.
  t.innerHTML = html;
  emojifyNode(t);
  return t;
}

function __bubbleShell(m, extra) {
  var own = m.sender_login === currentUser;
  var b = __el('div', 'message ' + (own ? 'message-sent' : 'message-received') + (extra ? ' ' + extra : ''));
  b.setAttribute('data-message-id', String(m.id));
  b.setAttribute('data-mgid', String(m.message_group_id || ''));
  var fwd = m.forward_from ? renderForwardHead(m) : null;
  if (fwd) b.appendChild(fwd);
  var quote = m.reply_to ? renderReplyQuote(m) : null;
  if (quote) b.appendChild(quote);
  return b;
}

function __closeBubble(b, m) {
  if (m.display_time) {
    var ts = buildTimestamp(m);
    if (ts) b.appendChild(ts);
  }
}

function __singleBubble(m) {
  var hasFile = !!m.has_file && !!m.file_info;
  var hasText = __hasText(m);
  if (!hasFile && !hasText) return null;
  var fe = hasFile ? __fileElement(m) : null;
  // The sheet shapes video and round-video bubbles by these classes.
  var kind = !fe ? '' : fe.classList.contains('circle-wrap') ? 'circle-msg'
    : fe.classList.contains('video-wrap') ? 'video-msg' : '';
  var b = __bubbleShell(m, kind);
  if (hasFile) {
    if (fe) b.appendChild(fe);
    if (hasText) b.appendChild(__textEl(m.message_text, 'msg-caption'));
  } else {
    b.appendChild(__textEl(m.message_text, ''));
  }
  __closeBubble(b, m);
  return b;
}

function __albumBubble(group) {
  var first = group[0];
  var b = __bubbleShell(first, 'album-msg');
  var shown = group.slice(0, ALBUM_MAX);
  var cells = shown.length;
  var total = Number(first.file_info.album_total || 0);
  var sentAt = Date.parse(first.client_timestamp || first.timestamp || '');
  if (total > shown.length && !isNaN(sentAt) && Date.now() - sentAt < ALBUM_ARRIVAL_MS) {
    cells = Math.min(ALBUM_MAX, total);
  }
  var grid = __el('div', 'album-grid');
  var k = 0;
  albumRowSizes(cells).forEach(function (n) {
    var row = __el('div', 'album-row cols-' + n);
    for (var j = 0; j < n; j++, k++) {
      var rec = shown[k];
      var cell;
      if (!rec) {
        cell = __el('div', 'album-img album-ph');
      } else if (__isVideoFile(rec)) {
        cell = makeVideoEl(rec, true) || __imageEl(rec, 'album-img', false);
      } else {
        cell = __imageEl(rec, 'album-img', false);
      }
      if (rec) cell.setAttribute('data-photo-mgid', String(rec.message_group_id || ''));
      row.appendChild(cell);
    }
    grid.appendChild(row);
  });
  b.appendChild(grid);
  if (__hasText(first)) b.appendChild(__textEl(first.message_text, 'msg-caption'));
  __closeBubble(b, first);
  return b;
}

/* ---------- drawing ---------- */
function __signature(win, start) {
  var parts = [currentContact ? currentContact.login : ''];
  for (var i = 0; i < win.length; i++) {
    var m = win[i];
    var f = m.file_info || {};
    var edit = editOf(m);
    parts.push([m.id, m.message_group_id, m.sender_login, (m.message_text || '').length,
      f.id === undefined ? '' : f.id, f.album_id || '', f.thumbnail ? 1 : 0, f.is_voice ? 1 : 0,
      edit ? edit.at : '', m.reply_to ? 1 : 0, m.forward_from ? 1 : 0].join('|'));
  }
  parts.push(start);
  return parts.join('\n');
}

function __scrollInstant(box, top) {
  var was = box.style.scrollBehavior;
  box.style.scrollBehavior = 'auto';
  box.scrollTop = top;
  box.style.scrollBehavior = was;
}

var __scrollBound = false;
var __drawnCount = 0;
var __shownCount = 0;   // records that may be drawn: deleted and expired ones are not

function __bindScroll(box) {
  if (__scrollBound) return;
  __scrollBound = true;
  box.addEventListener('scroll', function () {
    checkScroll();
    if (box.scrollTop < 240 && __drawnCount < __shownCount) {
      var before = box.scrollHeight;
      var top = box.scrollTop;
      window.__renderLimit = (window.__renderLimit || 60) + RENDER_STEP;
      window.__lastRenderSig = null;
      displayMessages(messages);
      // What was in view stays where it was: the older bubbles come in above it.
      __scrollInstant(box, top + box.scrollHeight - before);
    }
  });
}

function displayMessages(list) {
  var box = document.getElementById('messageContainer');
  list = Array.isArray(list) ? list : [];
  if (!box) { messages = list; return; }

  // Own records from the server's history went out; the page's own sends (`__local`) wait for
  // their "sent" event or for the server's copy.
  list.forEach(function (m) {
    var id = m.message_group_id;
    if (m.sender_login === currentUser && id && !m.__local && !isSentMarked(id)) markSent(id);
  });
  var visible = list.filter(function (m) { return !isDeleted(m.message_group_id, m.sender_login) && !msgExpired(m) && !heldBack(m); });
  visible.forEach(function (m) {
    var edit = editOf(m);
    if (edit) {
      m.decrypted_text = edit.text;
      m.message_text = escapeHtmlLocal(edit.text);
    }
  });

  var atBottom = forceScroll || box.scrollHeight - box.scrollTop - box.clientHeight < 80;
  var limit = window.__renderLimit || 60;
  var start = Math.max(0, visible.length - limit);
  var win = visible.slice(start);

  var sig = __signature(win, start);
  if (sig === window.__lastRenderSig && box.children.length) {
    messages = list;
    if (forceScroll) __scrollInstant(box, box.scrollHeight);
    forceScroll = false;
    return;
  }
  window.__lastRenderSig = sig;
  __bindScroll(box);

  stopVideoAutoplay();
  closeCircleEnlarged();
  box.textContent = '';
  messages = list;

  var frag = document.createDocumentFragment();
  for (var i = 0; i < win.length; i++) {
    var m = win[i];
    if (__isAlbumMedia(m)) {
      var group = [m];
      while (i + 1 < win.length && __isAlbumMedia(win[i + 1]) &&
             win[i + 1].file_info.album_id === m.file_info.album_id &&
             win[i + 1].sender_login === m.sender_login) {
        group.push(win[++i]);
      }
      frag.appendChild(__albumBubble(group));
      continue;
    }
    var b = __singleBubble(m);
    if (b) frag.appendChild(b);
  }
  box.appendChild(frag);
  __drawnCount = win.length;
  __shownCount = visible.length;

  relinkVoiceEl();

  var pending = 0;
  var done = function () {
    if (atBottom) __scrollInstant(box, box.scrollHeight);
  };
  var imgs = box.getElementsByTagName('img');
  for (var j = 0; j < imgs.length; j++) {
    if (imgs[j].complete) continue;
    pending++;
    var settle = function () { if (--pending === 0) done(); };
    imgs[j].addEventListener('load', settle, { once: true });
    imgs[j].addEventListener('error', settle, { once: true });
  }
  if (!pending) done();
  forceScroll = false;

  observeReceived(box);
  renderPinEvents();
  renderPinBar();
  if (selectMode) updateSelUI();
}

window.setMessages = function (list) {
  var server = Array.isArray(list) ? list : [];
  var listed = {};
  server.forEach(function (m) { listed[String(m.message_group_id)] = true; });
  var now = Date.now();
  var kept = messages.filter(function (m) {
    if (!m.__local || listed[String(m.message_group_id)]) return false;
    return !m.__localAt || now - m.__localAt < LOCAL_SURVIVAL_MS;
  });
  // Sends still queued stay, however old, until the server has them.
  (currentContact ? queuedOf(currentContact.login) : []).forEach(function (q) {
    var id = String(q.message_group_id);
    if (listed[id] || kept.some(function (m) { return String(m.message_group_id) === id; })) return;
    q.__local = true;
    kept.push(q);
  });
  var key = function (m) { return String(m.client_timestamp || m.timestamp || ''); };
  var all = server.concat(kept).map(function (m, i) { return { m: m, i: i }; });
  all.sort(function (a, b) {
    var ka = key(a.m), kb = key(b.m);
    if (ka !== kb) return ka < kb ? -1 : 1;
    return a.i - b.i;
  });
  displayMessages(all.map(function (x) { return x.m; }));
};

window.appendMessage = function (m) {
  if (!m || typeof m !== 'object') return;
  m.__local = true;
  m.__localAt = Date.now();
  messages.push(m);
  forceScroll = true;
  displayMessages(messages);
  checkScroll();
};

window.setCurrentUser = function (login) { currentUser = String(login || ''); };
window.setContacts = function (list) { updateContactsList(list); };

window.showWelcomeScreen = function () {
  var welcome = document.getElementById('welcomeScreen');
  if (welcome) welcome.style.display = 'flex';
  var right = document.getElementById('rightPanel');
  if (right) right.style.display = 'none';
};

/* ---------- composer ---------- */
function resetMessageInput() {
  var input = document.getElementById('messageInput');
  if (!input) return;
  input.value = '';
  input.style.height = '44px';
  input.style.overflowY = 'hidden';
}

function sendMessage() {
  if (!currentContact) {
    showToast('Выберите контакт для отправки сообщения', true);
    return;
  }
  var input = document.getElementById('messageInput');
  var text = input ? input.value.trim() : '';
  if (window.__editDraft) {
    commitEdit(text);
    return;
  }
  if (hasStagedAttachments()) {
    sendPending(text);
    resetMessageInput();
    return;
  }
  if (!text) {
    showToast('Введите сообщение', true);
    return;
  }
  qt.sendMessage(currentContact.login, text);
  resetMessageInput();
  updateComposerButtons();
}

(function () {
  var input = document.getElementById('messageInput');
  if (!input) return;
  input.addEventListener('input', function () {
    input.style.height = 'auto';
    var h = input.scrollHeight;
    input.style.height = Math.min(h, 120) + 'px';
    input.style.overflowY = h > 120 ? 'auto' : 'hidden';
    updateComposerButtons();
  });
  input.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendMessage();
    }
  });
})();

function downloadFile(tile) {
  var a = function (name) { return tile.getAttribute(name); };
  var info = {
    id: parseInt(a('data-file-id'), 10),
    name: a('data-file-name'),
    type: a('data-file-type'),
    size: parseInt(a('data-file-size') || '0', 10),
    is_encrypted: a('data-is-encrypted') === '1',
    encrypted_key: a('data-encrypted-key'),
    nonce_file: a('data-nonce-file'),
    sender_login: a('data-sender-login') || null,
  };
  return qt.downloadFile(info.id, JSON.stringify(info), info.sender_login);
}

/* ---------- voice element and waveform ---------- */
function createVoiceElement(f, sender) {
  f = f || {};
  sender = sender || f.sender_login;
  var box = __el('div', 'voice-msg');
  box.setAttribute('data-file-id', String(f.id));
  if (sender) box.setAttribute('data-sender-login', String(sender));
  box.setAttribute('data-duration', String(Number(f.duration_ms || 0)));
  var play = __el('button', 'voice-play');
  play.type = 'button';
  play.innerHTML = ICON_PLAY;
  play.addEventListener('click', function (e) {
    e.stopPropagation();
    voiceToggle(f.id, box);
  });
  var mid = __el('div', 'voice-mid');
  var wave = __el('div', 'voice-wave');
  var bars = Array.isArray(f.waveform) && f.waveform.length ? f.waveform : defaultWave();
  bars.forEach(function (v) {
    var bar = __el('span', 'wbar');
    bar.style.height = Math.max(2, Math.round(Number(v) / 100 * 22)) + 'px';
    wave.appendChild(bar);
  });
  wave.addEventListener('click', function (e) { voiceSeekFromMsg(e, box); });
  var meta = __el('div', 'voice-meta');
  var dur = __el('span', 'voice-dur');
  dur.textContent = fmtDur(f.duration_ms);
  meta.appendChild(dur);
  mid.appendChild(wave);
  mid.appendChild(meta);
  box.appendChild(play);
  box.appendChild(mid);
  return box;
}

function computeWaveform(blob, n) {
  n = Math.max(1, Number(n) || 40);
  var Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx || !blob) return Promise.resolve([]);
  var ctx;
  try { ctx = new Ctx(); } catch (e) { return Promise.resolve([]); }
  var close = function () { try { ctx.close(); } catch (e) { /* already closed */ } };
  return blob.arrayBuffer().then(function (buf) {
    return ctx.decodeAudioData(buf);
  }).then(function (audio) {
    var data = audio.getChannelData(0);
    var block = Math.max(1, Math.floor(data.length / n));
    var rms = [];
    for (var i = 0; i < n; i++) {
      var sum = 0;
      for (var j = 0; j < block; j++) {
        var idx = i * block + j;
        var s = idx < data.length ? data[idx] : 0;
        sum += s * s;
      }
      rms.push(Math.sqrt(sum / block));
    }
    var top = Math.max(0.0001, Math.max.apply(null, rms));
    close();
    return rms.map(function (v) { return Math.max(8, Math.round(v / top * 100)); });
  }).catch(function () {
    close();
    return [];
  });
}

/* ---------- attachments: staging and upload ---------- */
var MAX_UPLOAD_BYTES = 1073741824;
var UPLOAD_CHUNK = 4194304;
var IMG_HARD_MAX = 10485760;
var IMG_SHRINK_TARGET = 9961472;
var SINGLE_SHOT_MAX = 8388608;
var ATT_BATCH = 10;
var ATT_READ_TRIES = 4;
var ATT_READ_GAP_MS = 250;
var ATT_SEND_GAP_MS = 1200;
var UP_ERR_MS = 4000;

var pendingAtt = [];
var pendingMode = null;
var attSeq = 0;

function hasStagedAttachments() { return pendingAtt.length > 0; }

function __attSleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

function __rand36(n) {
  var s = '';
  while (s.length < n) s += Math.random().toString(36).slice(2);
  return s.slice(0, n);
}

// Day, month, hours and minutes in the local zone, as the back end writes message times.
function localDisplayTime() {
  var d = new Date(Date.now());
  var two = function (n) { return (n < 10 ? '0' : '') + n; };
  return two(d.getDate()) + '.' + two(d.getMonth() + 1) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

function attachFile(photo) {
  if (!currentContact) { showToast('Сначала выберите контакт', true); return; }
  var menu = document.getElementById('attachMenu');
  if (menu) menu.classList.remove('show');
  attachMenuOpen = false;
  var mode = photo ? 'photo' : 'file';
  if (pendingAtt.length && pendingMode && pendingMode !== mode) {
    showToast('Нельзя смешивать фото и файлы в одном сообщении', true);
    return;
  }
  var input = document.getElementById('fileInput');
  if (!input) return;
  input.accept = photo ? 'image/*,video/*' : '*/*';
  input.multiple = true;
  input.setAttribute('data-mode', mode);
  input.value = '';
  input.click();
}

function onFileChosen(e) {
  var input = (e && e.target) || document.getElementById('fileInput');
  var files = input && input.files ? Array.prototype.slice.call(input.files) : [];
  if (!files.length) return;
  if (!currentContact) { showToast('Сначала выберите контакт', true); return; }
  var mode = input.getAttribute('data-mode') === 'photo' ? 'photo' : 'file';
  if (pendingAtt.length && pendingMode && pendingMode !== mode) {
    showToast('Нельзя смешивать фото и файлы', true);
    return;
  }
  pendingMode = mode;
  files.forEach(function (file) {
    if (file.size > MAX_UPLOAD_BYTES) {
      showToast('«' + (file.name || 'файл') + '» больше 1 ГБ', true);
      return;
    }
    var isVideo = String(file.type || '').indexOf('video/') === 0;
    var item = {
      n: ++attSeq, file: file, isImage: mode === 'photo' && !isVideo, isVideo: isVideo,
      url: mode === 'photo' ? URL.createObjectURL(file) : null,
      thumb: null, dur: 0, w: 0, h: 0, thumbTried: false,
    };
    pendingAtt.push(item);
    if (isVideo) {
      item.thumbTried = true;
      makeVideoThumb(file, 480).then(function (t) {
        if (!t) return;
        item.thumb = t.thumb || null;
        item.dur = Math.round((t.dur || 0) * 1000);
        item.w = t.w || 0;
        item.h = t.h || 0;
        renderAttachPanel();
      });
    }
  });
  if (!pendingAtt.length) pendingMode = null;
  renderAttachPanel();
  updateComposerButtons();
}

function renderAttachPanel() {
  var panel = document.getElementById('attachPanel');
  if (!pendingAtt.length) pendingMode = null;
  if (!panel) return;
  panel.textContent = '';
  if (!pendingAtt.length) { panel.classList.remove('show'); return; }
  pendingAtt.forEach(function (it) {
    var chip = __el('div', 'att-chip');
    chip.setAttribute('data-att', String(it.n));
    if (it.isVideo) {
      var frame = __el('img', 'att-img');
      frame.alt = '';
      frame.src = it.thumb ? 'data:image/jpeg;base64,' + it.thumb : PLACEHOLDER_IMG;
      chip.appendChild(frame);
      if (!it.thumb) chip.appendChild(__el('div', 'att-loading'));
      var badge = __el('span', 'att-vid-badge');
      badge.textContent = '▶';
      chip.appendChild(badge);
    } else if (it.isImage && it.url) {
      var img = __el('img', 'att-img');
      img.alt = '';
      img.src = it.url;
      chip.appendChild(img);
    } else {
      var row = __el('div', 'att-file');
      var icon = __el('span', 'att-ico');
      icon.textContent = __fileIcon(it.file.type);
      var name = __el('span', 'att-name');
      name.textContent = String(it.file.name || 'файл');
      row.appendChild(icon);
      row.appendChild(name);
      chip.appendChild(row);
    }
    var rm = __el('button', 'att-x');
    rm.type = 'button';
    rm.textContent = '×';
    rm.addEventListener('click', function () { removeAtt(it.n); });
    chip.appendChild(rm);
    panel.appendChild(chip);
  });
  panel.classList.add('show');
}

function removeAtt(n) {
  pendingAtt = pendingAtt.filter(function (it) {
    if (it.n !== n) return true;
    if (it.url) URL.revokeObjectURL(it.url);
    return false;
  });
  renderAttachPanel();
  updateComposerButtons();
}

function updateProgress(pct) {
  var bar = document.getElementById('progressBar');
  var fill = document.getElementById('progressFill');
  if (!bar || !fill) return;
  var p = Number(pct) || 0;
  if (p >= 100) {
    bar.classList.remove('active');
    fill.style.width = '0%';
    return;
  }
  fill.style.width = Math.max(0, p) + '%';
  bar.classList.add('active');
}

function __drawScaled(src, w, h, maxSide) {
  var scale = Math.min(1, maxSide / Math.max(w || maxSide, h || maxSide));
  var canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round((w || maxSide) * scale));
  canvas.height = Math.max(1, Math.round((h || maxSide) * scale));
  canvas.getContext('2d').drawImage(src, 0, 0, canvas.width, canvas.height);
  return canvas;
}

function __freeCanvas(c) { c.width = 0; c.height = 0; }

function __canvasBlob(canvas, q) {
  return new Promise(function (resolve) { canvas.toBlob(resolve, 'image/jpeg', q); });
}

function makeThumbB64(file, maxSide) {
  return __decodeImage(file).then(function (img) {
    var c = __drawScaled(img, img.naturalWidth, img.naturalHeight, maxSide);
    var b64 = c.toDataURL('image/jpeg', 0.82).split(',')[1] || null;
    __freeCanvas(c);
    return b64;
  }).catch(function () { return null; });
}

// A JPEG of at most `limit` bytes, trying smaller sides and lower qualities in turn; the picked
// file when nothing fits.
function downscaleImageToLimit(file, limit) {
  return __decodeImage(file).then(async function (img) {
    var w = img.naturalWidth, h = img.naturalHeight;
    var longest = Math.max(w, h);
    var caps = [Math.min(longest, 4096), 3200, 2560, 2048, 1600];
    for (var i = 0; i < caps.length; i++) {
      var c = __drawScaled(img, w, h, Math.min(caps[i], longest));
      var qs = [0.92, 0.88, 0.85, 0.8];
      for (var j = 0; j < qs.length; j++) {
        var blob = await __canvasBlob(c, qs[j]);
        if (blob && blob.size <= limit) {
          __freeCanvas(c);
          var name = String(file.name || 'image');
          name = (name.lastIndexOf('.') > 0 ? name.slice(0, name.lastIndexOf('.')) : name) + '.jpg';
          return new File([blob], name, { type: 'image/jpeg' });
        }
      }
      __freeCanvas(c);
    }
    return file;
  }).catch(function () { return file; });
}

// The frame grabber: {thumb (base64 JPEG or null), w, h, dur (s)}, or null.
function makeVideoThumb(file, maxSide) {
  return new Promise(function (resolve) {
    var url;
    try { url = URL.createObjectURL(file); } catch (e) { resolve(null); return; }
    var v = document.createElement('video');
    v.muted = true;
    v.playsInline = true;
    v.preload = 'metadata';
    var done = false, probing = false;
    var known = function () { return isFinite(v.duration) && v.duration > 0; };
    var finish = function (res) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { v.removeAttribute('src'); v.load(); } catch (e) { /* already gone */ }
      URL.revokeObjectURL(url);
      resolve(res);
    };
    var seekFrame = function () { v.currentTime = Math.min(0.1, v.duration / 10); };
    var timer = setTimeout(function () {
      finish(known() ? { thumb: null, w: 0, h: 0, dur: v.duration } : null);
    }, 8000);
    v.addEventListener('loadedmetadata', function () {
      if (known()) { seekFrame(); return; }
      // Fragmented recordings name no duration until the end has been looked for.
      probing = true;
      v.currentTime = 1e101;
    });
    v.addEventListener('timeupdate', function () {
      if (probing && known()) { probing = false; seekFrame(); }
    });
    v.addEventListener('seeked', function () {
      if (probing || !known()) return;
      try {
        var c = __drawScaled(v, v.videoWidth, v.videoHeight, maxSide);
        var thumb = c.toDataURL('image/jpeg', 0.7).split(',')[1] || null;
        __freeCanvas(c);
        finish({ thumb: thumb, w: v.videoWidth, h: v.videoHeight, dur: v.duration });
      } catch (e) { finish(null); }
    });
    v.addEventListener('error', function () { finish(null); });
    v.src = url;
  });
}

function __readB64(file) {
  return file.arrayBuffer().then(arrayBufToB64);
}

// The chunked upload of `it` ({file, isImage, thumb, albumId, albumTotal, dur (ms), w, h,
// isCircle}); `onPct` gets whole percentages. Answers the finish result {file_id, file_meta}.
async function uploadChunked(it, onPct) {
  var file = it.file;
  var size = file.size;
  var begun = await __invoke('file_upload_begin', {
    name: file.name || 'file', ftype: file.type || '', isImageOnly: !!it.isImage, totalSize: size,
  });
  var fileId = begun.file_id;
  var piece = function (off) { return __readB64(file.slice(off, Math.min(size, off + UPLOAD_CHUNK))); };
  // The next piece is read and encoded while the back end takes the current one: at most two
  // pieces are held, and they still reach the back end strictly in order.
  var next = size > 0 ? piece(0) : null;
  for (var off = 0; off < size; off += UPLOAD_CHUNK) {
    var b64 = await next;
    next = off + UPLOAD_CHUNK < size ? piece(off + UPLOAD_CHUNK) : null;
    // A failed send leaves the piece read ahead unread by anyone.
    if (next) next.catch(function () {});
    await __invoke('file_upload_chunk', { fileId: fileId, dataB64: b64, isLast: off + UPLOAD_CHUNK >= size });
    b64 = null;
    if (onPct) onPct(Math.round(Math.min(size, off + UPLOAD_CHUNK) * 100 / Math.max(1, size)));
  }
  return __invoke('file_upload_finish', {
    fileId: fileId, name: file.name || 'file', ftype: file.type || '', isImageOnly: !!it.isImage,
    thumbB64: it.thumb || null, albumId: it.albumId || null, albumTotal: it.albumTotal || null,
    durationMs: Math.round(Number(it.dur) || 0), width: it.w || null, height: it.h || null,
    isCircle: !!it.isCircle,
  });
}

function setUpState(mgid, state) {
  var box = document.getElementById('messageContainer');
  if (!box || !mgid) return;
  var el = box.querySelector('.message[data-mgid="' + CSS.escape(String(mgid)) + '"]');
  if (!el) return;
  var old = el.querySelector(':scope > .msg-upstate');
  if (old) old.remove();
  el.classList.remove('is-err');
  if (state === 'clear') return;
  var mark = __el('div', 'msg-upstate');
  if (state === 'err') {
    var bang = __el('span', 'up-err');
    bang.textContent = '!';
    mark.appendChild(bang);
    el.classList.add('is-err');
    setTimeout(function () {
      mark.remove();
      el.classList.remove('is-err');
    }, UP_ERR_MS);
  } else {
    mark.appendChild(__el('span', 'up-spin'));
  }
  el.appendChild(mark);
}

function buildLocalFileMsg(it, text, mgid, photo, albumId, albumTotal) {
  var f = it.file;
  var image = photo && !it.isVideo;
  var now = Date.now();
  return {
    id: 'local_msg_' + it.n,
    sender_login: currentUser,
    message_text: text ? escapeHtmlLocal(text) : '',
    decrypted_text: text || '',
    has_file: 1,
    is_image_only: image,
    display_time: localDisplayTime(),
    client_timestamp: new Date(now).toISOString(),
    message_group_id: mgid,
    __local: true,
    __localAt: now,
    file_info: {
      id: 'local_' + it.n,
      name: f.name || (image ? 'image.jpg' : 'файл'),
      type: f.type || (image ? 'image/jpeg' : 'application/octet-stream'),
      size: f.size,
      is_image_only: image,
      album_id: albumId,
      album_total: albumTotal,
      thumbnail: image || it.isVideo ? it.thumb : undefined,
      is_video: it.isVideo,
      duration_ms: it.dur || 0,
      is_encrypted: true,
      local_url: it.isVideo ? it.url : undefined,
    },
  };
}

async function __prepareAtt(it, photo) {
  if (it.isVideo && !it.thumbTried) {
    it.thumbTried = true;
    var t = await makeVideoThumb(it.file, 480);
    it.thumb = t && t.thumb ? t.thumb : null;
    it.dur = t ? Math.round((t.dur || 0) * 1000) : 0;
    it.w = t ? t.w || 0 : 0;
    it.h = t ? t.h || 0 : 0;
  }
  if (it.isImage) {
    it.thumb = await makeThumbB64(it.file, 1080);
    if (it.file.size > IMG_HARD_MAX) it.file = await downscaleImageToLimit(it.file, IMG_SHRINK_TARGET);
  }
  it.chunked = it.isVideo || (!it.isImage && it.file.size > SINGLE_SHOT_MAX) ||
    (it.isImage && it.file.size > IMG_HARD_MAX);
  if (!it.chunked) {
    it.b64 = null;
    for (var i = 0; i < ATT_READ_TRIES && it.b64 === null; i++) {
      if (i) await __attSleep(ATT_READ_GAP_MS);
      try { it.b64 = await __readB64(it.file); } catch (e) { it.b64 = null; }
    }
    if (it.b64 === null) return false;
  }
  if (it.url && !it.isVideo) { URL.revokeObjectURL(it.url); it.url = null; }
  return true;
}

async function __sendAtt(job, login, photo) {
  var it = job.item;
  var mgid = job.msg.message_group_id;
  for (var attempt = 0; attempt < 2; attempt++) {
    if (attempt) await __attSleep(ATT_SEND_GAP_MS);
    try {
      var r;
      if (it.chunked) {
        it.albumId = job.albumId;
        it.albumTotal = job.albumTotal;
        var fin = await uploadChunked(it, function (p) { updateProgress(Math.min(99, p)); });
        updateProgress(100);
        r = await __invoke('send_uploaded_file', {
          receiverLogin: login, fileId: fin.file_id, fileMetaJson: JSON.stringify(fin.file_meta),
          text: job.text, mgid: mgid,
        });
      } else {
        r = await __invoke('send_file_bytes', {
          receiverLogin: login, name: it.file.name || 'file', ftype: it.file.type || '',
          dataB64: it.b64, isImageOnly: photo, text: job.text, albumId: job.albumId || null,
          thumbB64: it.thumb || null, albumTotal: job.albumTotal || null, mgid: mgid,
        });
      }
      var fi = r && r.file_info ? r.file_info : {};
      var own = job.msg.file_info;
      if (fi.id !== undefined) own.id = fi.id;
      if (fi.file_meta !== undefined) own.file_meta = fi.file_meta;
      if (fi.nonce_file) own.nonce_file = fi.nonce_file;
      if (r && r.__sent === true) markSent(mgid);
      it.b64 = null;
      setUpState(mgid, 'clear');
      return true;
    } catch (e) {
      if (attempt === 0) continue;
      it.b64 = null;
      setUpState(mgid, 'err');
      updateProgress(100);
      showToast('Не отправилось: ' + (it.file.name || 'файл'), true);
      return false;
    }
  }
  return false;
}

async function sendPending(caption) {
  var items = pendingAtt;
  var mode = pendingMode;
  pendingAtt = [];
  pendingMode = null;
  renderAttachPanel();
  resetMessageInput();
  updateComposerButtons();
  if (!items.length || !currentContact) return;
  var login = currentContact.login;
  var photo = mode === 'photo';

  var ready = [], unreadable = [];
  for (var i = 0; i < items.length; i++) {
    (await __prepareAtt(items[i], photo) ? ready : unreadable).push(items[i]);
  }
  if (unreadable.length) {
    if (!pendingAtt.length) pendingMode = mode;
    if (pendingMode === mode) pendingAtt = unreadable.concat(pendingAtt);
    renderAttachPanel();
    updateComposerButtons();
    showToast('Не удалось прочитать ' + unreadable.length + ' файл(ов) — отправьте их ещё раз', true);
  }
  if (!ready.length) return;

  var jobs = [];
  var now = Date.now();
  for (var start = 0; start < ready.length; start += ATT_BATCH) {
    var batch = ready.slice(start, start + ATT_BATCH);
    var albumId = photo && batch.length > 1 ? 'alb_' + now + '_' + start + '_' + __rand36(6) : null;
    var albumTotal = albumId ? batch.length : null;
    batch.forEach(function (it, k) {
      var text = start === 0 && k === 0 ? String(caption || '') : '';
      var mgid = 'cm_' + Date.now() + '_' + __rand36(8);
      var msg = buildLocalFileMsg(it, text, mgid, photo, albumId, albumTotal);
      messages.push(msg);
      jobs.push({ item: it, msg: msg, text: text, albumId: albumId, albumTotal: albumTotal });
    });
  }
  forceScroll = true;
  displayMessages(messages);
  jobs.forEach(function (j) { setUpState(j.msg.message_group_id, 'up'); });
  for (var n = 0; n < jobs.length; n++) await __sendAtt(jobs[n], login, photo);
}
