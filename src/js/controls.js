// Message meta (sent, read, edited, deleted, played marks), peer control messages, read
// receipts, the peer's permissions and auto-delete period, and the chat list's maps: previews,
// unread counts, muted, pinned and blocked chats, background sync, gestures and selection.

/* ---------- local storage ---------- */
function __lsGet(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}
function __lsSet(key, value) {
  try { localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value)); } catch (e) { /* dropped */ }
}
function __lsDel(key) {
  try { localStorage.removeItem(key); } catch (e) { /* dropped */ }
}
function __lsMap(key) {
  try {
    var v = JSON.parse(__lsGet(key) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) { return {}; }
}
function __lsList(key) {
  try {
    var v = JSON.parse(__lsGet(key) || '[]');
    return Array.isArray(v) ? v : [];
  } catch (e) { return []; }
}

// Background commands: straight to the bridge, never through the re-login guard.
function __bg(cmd, args) {
  try {
    return Promise.resolve(shellBridge.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Nothing goes to a blocked contact: not what was read or played, not edits, pins or settings.
// What the user did meanwhile is owed to it (`flushOwed`) once it is unblocked.
function __sendCtrl(login, ctrl) {
  if (isBlocked(login)) {
    __owe(login, ctrl);
    return Promise.reject(new Error('blocked'));
  }
  return __bg('send_control', { receiverLogin: login, ctrl: ctrl }).then(function (r) {
    if (r && r.success === false) throw new Error('send_control');
    return r;
  });
}

/* ---------- message marks ---------- */
var MSGSENT = __lsMap('orvanta_sent');
var MSGREAD = __lsMap('orvanta_read');
var MSGEDIT = __lsMap('orvanta_edit');
var MSGDEL = __lsMap('orvanta_del');
var MSGPLAYED = __lsMap('orvanta_played');
var READSENT = __lsMap('orvanta_readsent');

function saveMeta() {
  __lsSet('orvanta_sent', MSGSENT);
  __lsSet('orvanta_read', MSGREAD);
  __lsSet('orvanta_edit', MSGEDIT);
  __lsSet('orvanta_del', MSGDEL);
  __lsSet('orvanta_played', MSGPLAYED);
}

function __saveReadSent() { __lsSet('orvanta_readsent', READSENT); }

function __id(mgid) {
  return mgid === undefined || mgid === null ? '' : String(mgid);
}

function markSent(mgid) {
  var id = __id(mgid);
  if (!id) return;
  MSGSENT[id] = true;
  saveMeta();
  dropQueued(id);
  updateTicksFor(id);
}

// The user's sends the server has not taken yet, per chat. The history has them only once sent,
// so until their "sent" event they are drawn from here, with their clock, across reloads.
function queuedOf(login) {
  return __lsList('orvanta_queued_' + login).filter(function (m) { return m && typeof m === 'object' && __id(m.message_group_id); });
}
function noteQueued(login, r) {
  if (!login || !r || typeof r !== 'object' || r.__sent !== false || !__id(r.message_group_id)) return;
  var list = queuedOf(login).filter(function (m) { return __id(m.message_group_id) !== __id(r.message_group_id); });
  var copy = {};
  Object.keys(r).forEach(function (k) { if (k.indexOf('__') !== 0) copy[k] = r[k]; });
  list.push(copy);
  __lsSet('orvanta_queued_' + login, list);
}
function dropQueued(mgid) {
  var keys = [];
  try {
    for (var i = 0; i < localStorage.length; i++) {
      var k = localStorage.key(i);
      if (k && k.indexOf('orvanta_queued_') === 0) keys.push(k);
    }
  } catch (e) { keys = []; }
  keys.forEach(function (k) {
    var list = __lsList(k);
    var kept = list.filter(function (m) { return !m || __id(m.message_group_id) !== mgid; });
    if (kept.length === list.length) return;
    if (kept.length) __lsSet(k, kept);
    else __lsDel(k);
  });
}
function isSentMarked(mgid) { var id = __id(mgid); return !!id && !!MSGSENT[id]; }

// Ids are global, so a peer's mark is kept with the peer's login and counts only where that
// peer may act: a deletion (a list of the peers who sent one) only on a message of one of them,
// a read or played mark (the peer's login) only on the user's own message in that peer's chat.
// `true` is the user's own mark (this device or another of the account's).
function isDeleted(mgid, sender) {
  var id = __id(mgid);
  var mark = id ? MSGDEL[id] : null;
  if (mark === true) return true;
  return Array.isArray(mark) && sender !== undefined && mark.indexOf(sender) >= 0;
}
function __peerMarkHolds(mark, m, chat) {
  if (mark === true) return true;
  return typeof mark === 'string' && !!mark && !!m && m.sender_login === currentUser && mark === chat;
}
// `m` and `chat` (the login whose chat shows it; the open chat when left out) place the message.
function isPlayed(mgid, m, chat) {
  var id = __id(mgid);
  var mark = id ? MSGPLAYED[id] : null;
  if (m === undefined) return !!mark;
  return __peerMarkHolds(mark, m, chat === undefined ? (currentContact ? currentContact.login : '') : chat);
}
function isReadMarked(m, chat) {
  var id = __id(m && m.message_group_id);
  return !!id && __peerMarkHolds(MSGREAD[id], m, chat === undefined ? (currentContact ? currentContact.login : '') : chat);
}

// The edit record of an id. Given a message instead of an id, only an edit made by that
// message's own sender counts: a peer cannot rewrite what the user wrote.
function editOf(m) {
  if (m && typeof m === 'object') {
    var rec = MSGEDIT[__id(m.message_group_id)];
    if (!rec || !__id(m.message_group_id)) return null;
    return rec.by && rec.by === m.sender_login ? rec : null;
  }
  var id = __id(m);
  return id && MSGEDIT[id] ? MSGEDIT[id] : null;
}

function __removeDot(mgid) {
  var box = document.getElementById('messageContainer');
  if (!box) return;
  var els = box.querySelectorAll('[data-mgid="' + cssAttrEscape(mgid) + '"] .media-dot');
  for (var i = 0; i < els.length; i++) els[i].remove();
}

function markPlayed(mgid, sendReceipt) {
  var id = __id(mgid);
  if (!id || MSGPLAYED[id] === true) return;
  MSGPLAYED[id] = true;
  saveMeta();
  __removeDot(id);
  if (sendReceipt && currentContact) __sendCtrl(currentContact.login, { type: 'played', mgid: id }).catch(function () {});
}

/* ---------- drawing helpers ---------- */
function shortText(text, n) {
  var s = String(text === undefined || text === null ? '' : text);
  return s.length > n ? s.slice(0, n - 1) + '…' : s;
}

var __inertDoc = null;
// Plain text of an HTML fragment, parsed in an inert document: nothing loads, nothing runs.
function stripTags(html) {
  if (html === undefined || html === null || html === '') return '';
  var s = String(html);
  if (s.indexOf('<') < 0 && s.indexOf('&') < 0) return s;
  if (!__inertDoc) __inertDoc = document.implementation.createHTMLDocument('');
  var holder = __inertDoc.createElement('div');
  holder.innerHTML = s;
  return holder.textContent || '';
}

// Ids come from peers: any character may be in them, a newline included.
function cssAttrEscape(text) {
  return CSS.escape(String(text === undefined || text === null ? '' : text));
}

var TICK_READ = '<svg class="msg-ticks read" viewBox="0 0 18 13" width="15" height="13"><path d="M1 7l3.5 3.5L11 3M7 10.5l1 .9L16 3" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>';
var TICK_SENT = '<svg class="msg-ticks" viewBox="0 0 18 13" width="15" height="13"><path d="M3 7l3.5 3.5L14 3" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>';
var TICK_PENDING = '<svg class="msg-ticks pending" viewBox="0 0 12 12" width="12" height="12"><circle cx="6" cy="6" r="5" fill="none" stroke="currentColor" stroke-width="1.2"/><path d="M6 3v3l2 1.5" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/></svg>';

// The ticks of the user's own message `mgid`, drawn in the open chat.
function ticksHtml(mgid) {
  var id = __id(mgid);
  if (id && isReadMarked({ message_group_id: id, sender_login: currentUser })) return TICK_READ;
  if (id && MSGSENT[id]) return TICK_SENT;
  return TICK_PENDING;
}

var __tickNodes = {};
// Parsed once per kind; every bubble gets a copy.
function __ticksEl(mgid) {
  var html = ticksHtml(mgid);
  var node = __tickNodes[html];
  if (!node) {
    var t = document.createElement('template');
    t.innerHTML = html;
    node = __tickNodes[html] = t.content.firstChild;
  }
  return node.cloneNode(true);
}

// Day, month, hours and minutes of a time in the page's zone ('' when it is none). A record's
// own `display_time` was written in the zone of its day; a server's text without a zone is UTC.
function localTimeText(ts) {
  if (ts === undefined || ts === null || ts === '') return '';
  var s = String(ts);
  if (/^\d{4}-\d\d-\d\d[ T]\d\d:\d\d(:\d\d(\.\d+)?)?$/.test(s)) s = s.replace(' ', 'T') + 'Z';
  var t = Date.parse(s);
  if (isNaN(t)) return '';
  var d = new Date(t);
  var two = function (n) { return (n < 10 ? '0' : '') + n; };
  return two(d.getDate()) + '.' + two(d.getMonth() + 1) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

function buildTimestamp(m) {
  var row = document.createElement('div');
  row.className = 'message-timestamp';
  if (editOf(m)) {
    var ed = document.createElement('span');
    ed.className = 'edited-mark';
    ed.textContent = 'изменено';
    row.appendChild(ed);
  }
  var time = document.createElement('span');
  time.className = 'ts-time';
  time.textContent = localTimeText(m.client_timestamp || m.timestamp) || String(m.display_time || '');
  row.appendChild(time);
  if (m.sender_login === currentUser) row.appendChild(__ticksEl(m.message_group_id));
  var f = m.file_info;
  if (f && (f.is_voice || f.is_circle) && !isPlayed(m.message_group_id, m)) {
    var dot = document.createElement('span');
    dot.className = 'media-dot';
    row.appendChild(dot);
  }
  return row;
}

function updateTicksFor(mgid) {
  var id = __id(mgid);
  if (!id) return;
  var els = document.querySelectorAll('.message-sent[data-mgid="' + cssAttrEscape(id) + '"]');
  for (var i = 0; i < els.length; i++) {
    var old = els[i].querySelector('.msg-ticks');
    var fresh = __ticksEl(id);
    if (old) { old.replaceWith(fresh); continue; }
    var time = els[i].querySelector('.message-timestamp .ts-time');
    if (time) time.after(fresh);
  }
}

function renderReplyQuote(m) {
  var r = m && m.reply_to;
  if (!r || typeof r !== 'object') return null;
  var quote = document.createElement('div');
  quote.className = 'reply-quote';
  var target = __id(r.mgid);
  if (target) quote.setAttribute('data-reply-mgid', target);
  var who = document.createElement('div');
  who.className = 'rq-name';
  who.textContent = r.sender && r.sender === currentUser ? 'Вы' : String(r.name || r.sender || '');
  var text = document.createElement('div');
  text.className = 'rq-text';
  text.textContent = shortText(r.text, 70);
  quote.appendChild(who);
  quote.appendChild(text);
  quote.addEventListener('click', function (e) {
    e.stopPropagation();
    if (target) scrollToMgid(target);
  });
  return quote;
}

function renderForwardHead(m) {
  var f = m && m.forward_from;
  if (!f || typeof f !== 'object') return null;
  var head = document.createElement('div');
  head.className = 'fwd-head';
  var label = document.createElement('span');
  label.className = 'fwd-label';
  label.textContent = 'Переслано от';
  head.appendChild(label);
  // Only a picture the sender's client made is shown; anything else in that field is dropped.
  if (typeof f.avatar === 'string' && /^data:image\//i.test(f.avatar)) {
    var img = document.createElement('img');
    img.className = 'fwd-ava';
    img.alt = '';
    img.setAttribute('src', f.avatar);
    head.appendChild(img);
  }
  var name = document.createElement('span');
  name.className = 'fwd-name';
  name.textContent = String(f.name || f.sender || '');
  head.appendChild(name);
  return head;
}

function scrollToMgid(mgid) {
  var box = document.getElementById('messageContainer');
  var el = box ? box.querySelector('[data-mgid="' + cssAttrEscape(mgid) + '"]') : null;
  if (!el) return;
  el.scrollIntoView({ behavior: 'smooth', block: 'center' });
  el.classList.add('hl-flash');
  setTimeout(function () { el.classList.remove('hl-flash'); }, 1300);
}

/* ---------- deletion ---------- */
function removePinAnywhere(mgid) {
  var id = __id(mgid);
  var keys = [];
  try {
    for (var i = 0; i < localStorage.length; i++) {
      var k = localStorage.key(i);
      if (k && k.indexOf('orvanta_pins_') === 0) keys.push(k);
    }
  } catch (e) { keys = []; }
  keys.forEach(function (k) {
    var list = __lsList(k);
    var kept = list.filter(function (p) { return !p || __id(p.m) !== id; });
    if (kept.length !== list.length) __lsSet(k, kept);
  });
  renderPinBar();
}

// A peer's deletion unpins the message in that peer's chat, when it is the peer's own.
function __removePinIn(login, mgid, sender) {
  var key = 'orvanta_pins_' + login;
  var list = __lsList(key);
  var open = currentContact && currentContact.login === login ? msgByMgid(mgid) : null;
  if (open && open.sender_login !== sender) return;
  var kept = list.filter(function (p) { return !p || __id(p.m) !== mgid; });
  if (kept.length === list.length) return;
  __lsSet(key, kept);
  renderPinBar();
}

function applyDeleteLocal(mgid) {
  var id = __id(mgid);
  if (!id) return;
  var first = MSGDEL[id] !== true;
  var shown = messages;
  MSGDEL[id] = true;
  saveMeta();
  removePinAnywhere(id);
  messages = messages.filter(function (m) { return __id(m.message_group_id) !== id; });
  window.__lastRenderSig = null;
  displayMessages(messages);
  if (currentContact) refreshPreviewAfterDelete(currentContact.login);
  if (first) __leaveChatList(id, shown);
}

// A message deleted for everyone leaves the chat list as soon as it leaves the chat: any other
// chat whose preview shows it is rebuilt, and an unread count that counted it goes down. The
// unread messages of a chat are its newest received ones; `shown` is the open chat's list as it
// was before the deletion.
function __leaveChatList(id, shown) {
  var open = currentContact && window.__lastRendered === currentContact.login ? currentContact.login : '';
  Object.keys(CHATPREV).forEach(function (login) {
    if (login !== open && CHATPREV[login] && CHATPREV[login].mg === id) rebuildPreview(login);
  });
  Object.keys(UNREAD).forEach(function (login) {
    if (!(Number(UNREAD[login]) > 0)) return;
    var source = login === open ? Promise.resolve(shown)
      : __bg('load_messages_cached', { contactLogin: login }).then(function (r) {
        return r && Array.isArray(r.messages) ? r.messages : [];
      }, function () { return []; });
    source.then(function (list) {
      var n = Number(UNREAD[login]) || 0;
      var theirs = (list || []).filter(function (m) {
        if (!m || m.sender_login === currentUser) return false;
        var mid = __id(m.message_group_id);
        return mid === id || !isDeleted(mid, m.sender_login);
      });
      var counted = theirs.slice(Math.max(0, theirs.length - n)).some(function (m) { return __id(m.message_group_id) === id; });
      if (!counted || n <= 0) return;
      UNREAD[login] = n - 1;
      saveChatMeta();
      refreshContactMeta();
    });
  });
}

/* ---------- received control messages ---------- */
// `peer` is the contact whose chat the controls were fetched for: only that contact, or the
// user's own other devices, may act on it.
function processControls(controls, peer) {
  if (!Array.isArray(controls) || !controls.length) return;
  var chat = peer || (currentContact ? currentContact.login : '');
  if (!chat) return;
  var reads = [];
  var played = [];
  var changed = false;
  var applyOne = function (item) {
    if (!item || typeof item !== 'object') return;
    var from = typeof item.from === 'string' ? item.from : '';
    if (!from) return;
    var own = from === currentUser;
    if (from !== chat && !own) return;
    var c = item.ctrl && typeof item.ctrl === 'object' ? item.ctrl : {};
    var id = __id(c.mgid);
    var open = !!currentContact && currentContact.login === chat;
    switch (c.type) {
      case 'read':
        (Array.isArray(c.mgids) ? c.mgids : []).forEach(function (x) {
          var r = __id(x);
          if (!r) return;
          if (own) MSGREAD[r] = true;
          else if (MSGREAD[r] !== true) MSGREAD[r] = from;
          reads.push(r);
        });
        break;
      case 'edit':
        if (!id) return;
        var at = Number(c.edited_at);
        MSGEDIT[id] = { text: c.text === undefined || c.text === null ? '' : String(c.text), at: at > 0 ? at : Date.now(), by: from };
        if (CHATPREV[chat] && (CHATPREV[chat].mg === id || !CHATPREV[chat].mg)) rebuildPreview(chat);
        changed = true;
        break;
      case 'delete':
        if (!id) return;
        if (own) {
          MSGDEL[id] = true;
          removePinAnywhere(id);
        } else {
          // Counts only on a message this peer sent; its pin can only be in this peer's chat.
          var by = Array.isArray(MSGDEL[id]) ? MSGDEL[id] : [];
          if (MSGDEL[id] !== true && by.indexOf(from) < 0) MSGDEL[id] = by.concat([from]);
          __removePinIn(chat, id, from);
        }
        rebuildPreview(chat);
        changed = true;
        break;
      case 'played':
        if (!id) return;
        if (own) MSGPLAYED[id] = true;
        else if (MSGPLAYED[id] !== true) MSGPLAYED[id] = from;
        if (isPlayed(id, open ? msgByMgid(id) : null, chat)) played.push(id);
        break;
      case 'pin':
        applyPinControl(from, c, chat);
        changed = true;
        break;
      case 'call':
        // A blocked contact's call does not ring, and nothing is answered.
        if (!own && isBlocked(from) && c.call && c.call.kind === 'offer') break;
        if (typeof window.__handleCallControl === 'function') {
          try { window.__handleCallControl(from, c.call); } catch (e) { /* a bad signal stays local */ }
        }
        break;
      case 'perms':
        __lsSet('orvanta_restrict_from_' + from, { f: c.f ? 1 : 0, g: c.g ? 1 : 0, c: c.c ? 1 : 0 });
        changed = true;
        break;
      case 'cleanup':
        var days = parseInt(c.days, 10);
        __lsSet('orvanta_ttl_from_' + from, String(days > 0 ? days : 0));
        if (open && !own) { window.__lastRenderSig = null; changed = true; }
        rebuildPreview(chat);
        break;
      case 'chat_cleared':
        if (own) return;
        __bg('clear_chat', { receiverLogin: from, forAll: false }).catch(function () {});
        if (open) { messages = []; window.__lastRenderSig = null; displayMessages([]); }
        delete CHATPREV[from];
        UNREAD[from] = 0;
        saveChatMeta();
        __lsDel('orvanta_pins_' + from);
        changed = true;
        break;
      case 'session_reset':
        if (own) return;
        __bg('resend_to_peer', { peer: from }).catch(function () {});
        break;
      default:
        break;
    }
  };
  controls.forEach(function (item) {
    // A control that cannot be applied skips itself, not the rest of its batch.
    try { applyOne(item); } catch (e) { /* dropped */ }
  });
  saveMeta();
  if (currentContact && currentContact.login === chat) reads.forEach(updateTicksFor);
  played.forEach(__removeDot);
  if (changed) {
    refreshContactMeta();
    if (currentContact) {
      window.__lastRenderSig = null;
      displayMessages(messages);
    }
  }
}

/* ---------- read receipts ---------- */
var __readObserver = null;
var __readVisible = {};
var __readTimer = null;

function observeReceived(container) {
  if (document.hidden || typeof IntersectionObserver !== 'function') return;
  var box = container || document.getElementById('messageContainer');
  if (!box) return;
  if (__readObserver) __readObserver.disconnect();
  else __readObserver = new IntersectionObserver(__onReadReport, { threshold: 0.6 });
  var els = box.querySelectorAll('.message-received[data-mgid]');
  for (var i = 0; i < els.length; i++) {
    var id = els[i].getAttribute('data-mgid');
    if (id && !READSENT[id]) __readObserver.observe(els[i]);
  }
}

function __onReadReport(entries) {
  entries.forEach(function (e) {
    var id = e.target.getAttribute('data-mgid');
    if (!id || READSENT[id]) return;
    if (e.isIntersecting && e.intersectionRatio >= 0.59) __readVisible[id] = true;
    else delete __readVisible[id];
  });
  scheduleReadFlush();
}

function scheduleReadFlush() {
  if (__readTimer) clearTimeout(__readTimer);
  __readTimer = setTimeout(commitReadVisible, 600);
}

function commitReadVisible() {
  __readTimer = null;
  if (!currentContact) { __readVisible = {}; return; }
  if (document.hidden || !document.hasFocus()) {
    // Nobody is looking: keep them until the user comes back.
    __readTimer = setTimeout(commitReadVisible, 600);
    return;
  }
  var ids = Object.keys(__readVisible).filter(function (id) { return !READSENT[id]; });
  __readVisible = {};
  // Read while blocked: the receipt is owed, and goes once the contact is unblocked.
  ids.forEach(function (id) { READSENT[id] = true; });
  __saveReadSent();
  if (ids.length) __sendCtrl(currentContact.login, { type: 'read', mgids: ids }).catch(function () {});
}

function cancelReads() {
  if (__readTimer) clearTimeout(__readTimer);
  __readTimer = null;
  __readVisible = {};
}

/* ---------- permissions, privacy broadcast, auto-delete ---------- */
function peerRestrict(login, field) {
  try {
    var rec = JSON.parse(__lsGet('orvanta_restrict_from_' + login) || 'null');
    if (!rec || typeof rec !== 'object') return false;
    var v = rec[field];
    return v === 0 || v === '0' || v === false;
  } catch (e) { return false; }
}

function __ownTtlDays() {
  var d = parseInt(__lsGet('orvanta_autodelete_days') || '0', 10);
  return d > 0 ? d : 0;
}

function __permsControl() {
  return {
    type: 'perms',
    f: (__lsGet('orvanta_perm_forward') || '1') === '1',
    g: (__lsGet('orvanta_perm_voice') || '1') === '1',
    c: (__lsGet('orvanta_perm_circle') || '1') === '1',
  };
}

// A contact unblocked gets the privacy settings as they are now, once for all it missed.
function __privacyTo(login) {
  var days = __ownTtlDays();
  return __sendCtrl(login, __permsControl()).then(function () {
    return __sendCtrl(login, { type: 'cleanup', days: days });
  }).then(function () {
    __lsSet('orvanta_ttl_sent_' + login, String(days));
  });
}

/* ---------- what a blocked contact is owed ---------- */
// The user's own acts that would have told the contact something; calls and resets are not owed.
var __OWED = { read: 1, edit: 1, 'delete': 1, played: 1, pin: 1, chat_cleared: 1 };
function __owe(login, ctrl) {
  if (!login || !ctrl || typeof ctrl !== 'object') return;
  // Settings go as they are at unblocking, not as they were.
  if (ctrl.type === 'perms' || ctrl.type === 'cleanup') { __lsSet('orvanta_privowed_' + login, '1'); return; }
  if (!__OWED[ctrl.type]) return;
  var list = __lsList('orvanta_owed_' + login);
  list.push(ctrl);
  __lsSet('orvanta_owed_' + login, list);
}

var __owedBusy = {};
// Sends what `login` is owed, in order (the receipts in one); what fails stays owed.
function flushOwed(login) {
  if (!login || isBlocked(login) || __owedBusy[login]) return Promise.resolve();
  var key = 'orvanta_owed_' + login;
  var privKey = 'orvanta_privowed_' + login;
  var list = __lsList(key);
  var priv = __lsGet(privKey) === '1';
  if (!list.length && !priv) return Promise.resolve();
  __owedBusy[login] = true;
  var reads = [];
  var left = [];
  list.forEach(function (c) {
    if (!c || typeof c !== 'object') return;
    if (c.type === 'read') reads = reads.concat(Array.isArray(c.mgids) ? c.mgids : []);
    else left.push(c);
  });
  if (reads.length) left.push({ type: 'read', mgids: reads });
  var step = Promise.resolve();
  left.slice().forEach(function (c) {
    step = step.then(function () { return __sendCtrl(login, c).then(function () { left.shift(); }); });
  });
  return step.then(function () {
    if (priv) return __privacyTo(login).then(function () { priv = false; });
    return null;
  }).catch(function () {}).then(function () {
    if (left.length) __lsSet(key, left);
    else __lsDel(key);
    if (priv) __lsSet(privKey, '1');
    else __lsDel(privKey);
    delete __owedBusy[login];
  });
}

function flushAllOwed() {
  var logins = {};
  try {
    for (var i = 0; i < localStorage.length; i++) {
      var k = localStorage.key(i) || '';
      if (k.indexOf('orvanta_privowed_') === 0) logins[k.slice(17)] = true;
      else if (k.indexOf('orvanta_owed_') === 0) logins[k.slice(13)] = true;
    }
  } catch (e) { return Promise.resolve(); }
  return Promise.all(Object.keys(logins).map(flushOwed));
}

var __privBusy = false;
function broadcastPrivacyIfDirty() {
  var dirty = __lsGet('orvanta_priv_dirty') || '0';
  // Without the contacts, "sent to all" would be sent to nobody.
  if (!window.__contactsCache) return Promise.resolve();
  if (dirty === '0' || dirty === (__lsGet('orvanta_priv_sent') || '') || __privBusy) return Promise.resolve();
  __privBusy = true;
  var perms = __permsControl();
  var days = __ownTtlDays();
  var cleanup = { type: 'cleanup', days: days };
  var logins = Object.keys(contacts).filter(function (l) {
    if (l && l !== currentUser && isBlocked(l)) __owe(l, { type: 'perms' });
    return l && l !== currentUser && !isBlocked(l);
  });
  var failed = [];
  var step = Promise.resolve();
  logins.forEach(function (login) {
    step = step.then(function () {
      return __sendCtrl(login, perms).then(function () { return __sendCtrl(login, cleanup); });
    }).then(function () {
      __lsSet('orvanta_ttl_sent_' + login, String(days));
    }, function () { failed.push(login); });
  });
  return step.then(function () {
    __lsSet('orvanta_priv_sent', dirty);
    __privBusy = false;
    if (failed.length) showToast('Не удалось отправить настройки приватности: ' + failed.length, true);
  });
}

function notifyChatCleared(login) {
  return __sendCtrl(login, { type: 'chat_cleared' }).then(function () { return true; }, function () { return false; });
}

function effTTLDays(login) {
  var l = login || (currentContact ? currentContact.login : '');
  if (!l) return 0;
  var own = __ownTtlDays();
  var peer = parseInt(__lsGet('orvanta_ttl_from_' + l) || '0', 10);
  peer = peer > 0 ? peer : 0;
  if (own && peer) return Math.min(own, peer);
  return own || peer;
}

function msgExpired(m, login) {
  if (!m) return false;
  var d = effTTLDays(login);
  if (!d) return false;
  var t = Date.parse(m.client_timestamp || m.timestamp || '');
  if (isNaN(t)) return false;
  return Date.now() - t > d * 86400000;
}

function ttlWords(d) {
  if (d === 1) return '1 день';
  if (d < 7) return d + ' дн';
  if (d < 30) return Math.round(d / 7) + ' нед';
  if (d < 365) return Math.round(d / 30) + ' мес';
  return '1 год';
}

function showTtlNote(login) {
  if (!login) return;
  var d = parseInt(__lsGet('orvanta_ttl_from_' + login) || '0', 10);
  if (!(d > 0) || String(d) === __lsGet('orvanta_ttlnote_' + login)) return;
  __lsSet('orvanta_ttlnote_' + login, String(d));
  showToast('🕒 Собеседник включил автоудаление: ' + ttlWords(d));
}

function syncTtlToPeer(login) {
  if (!login || login === currentUser) return Promise.resolve();
  var days = __ownTtlDays();
  if (__lsGet('orvanta_ttl_sent_' + login) === String(days)) return Promise.resolve();
  return __sendCtrl(login, { type: 'cleanup', days: days }).then(function () {
    __lsSet('orvanta_ttl_sent_' + login, String(days));
  }, function () {});
}

/* ====================================================================================
   Chat list: previews, unread counts, muted, pinned and blocked chats, chat selection.
   ==================================================================================== */
var CHATPREV = __lsMap('orvanta_prev');
var UNREAD = __lsMap('orvanta_unread');
var MUTED = __lsMap('orvanta_muted');
var chatSel = new Set();
window.__chatSwipeActive = false;

var __ICONS = {
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
  bell: '<path d="M6 16V11a6 6 0 0112 0v5l2 2H4z"/><path d="M10 20a2 2 0 004 0"/>',
  'bell-off': '<path d="M6 16V11a6 6 0 0112 0v5l2 2H4z"/><path d="M10 20a2 2 0 004 0"/><path d="M3 3l18 18"/>',
  pin: '<path d="M9 4h6l-1 6 3 3v2H7v-2l3-3z"/><path d="M12 15v6"/>',
  read: '<path d="M2 12l4 4 8-8M10 16l1 1 9-9"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
};

// Line icons of the list (and the filled "more"), as markup of our own.
function SVGT(name) {
  if (name === 'more') {
    return '<svg viewBox="0 0 24 24" width="21" height="21" fill="currentColor"><circle cx="5" cy="12" r="2"/><circle cx="12" cy="12" r="2"/><circle cx="19" cy="12" r="2"/></svg>';
  }
  return '<svg viewBox="0 0 24 24" width="21" height="21" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' +
    (__ICONS[name] || '') + '</svg>';
}

var FAVAVA = 'data:image/svg+xml;utf8,' + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">' +
  '<circle cx="20" cy="20" r="20" fill="#667eea"/>' +
  '<path d="M14 11h12v18l-6-4-6 4z" fill="none" stroke="#fff" stroke-width="2" stroke-linejoin="round"/></svg>');

function saveChatMeta() {
  __lsSet('orvanta_prev', CHATPREV);
  __lsSet('orvanta_unread', UNREAD);
  __lsSet('orvanta_muted', MUTED);
}

function msgSummary(m) {
  if (!m) return '';
  // An edit shows in the list as it shows in the chat, however old the record read here.
  var edit = editOf(m);
  var text = edit ? String(edit.text) : m.decrypted_text ? String(m.decrypted_text) : stripTags(m.message_text);
  text = text.trim();
  var f = m.file_info;
  if (!f || typeof f !== 'object') return text;
  if (f.is_voice) return 'Голосовое сообщение';
  if (f.is_circle) return 'Видеосообщение';
  var type = String(f.type || '');
  var video = !!f.is_video || type.indexOf('video/') === 0;
  var image = !video && (m.is_image_only === true || type.indexOf('image/') === 0);
  if (f.album_id && (video || image)) {
    var n = 0;
    (messages || []).forEach(function (x) {
      if (x && x.file_info && x.file_info.album_id === f.album_id && !isDeleted(x.message_group_id, x.sender_login)) n++;
    });
    if (n > 1) return (video ? 'Видео' : 'Фото') + ' ×' + n;
  }
  if (video) return text || 'Видео';
  if (image) return text || 'Фото';
  return String(f.name || '') || 'Файл';
}

var __WEEKDAYS = ['вс', 'пн', 'вт', 'ср', 'чт', 'пт', 'сб'];
var __MONTHS = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];

function previewTime(ts) {
  if (!ts) return '';
  var d = new Date(ts);
  if (isNaN(d.getTime())) return '';
  var now = new Date();
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }
  if (now.getTime() - d.getTime() < 7 * 86400000) return __WEEKDAYS[d.getDay()];
  return d.getDate() + ' ' + __MONTHS[d.getMonth()];
}

var PREV_KEPT = 20;
// A preview keeps the latest ones before it (`h`, oldest first): the user's own recent sends are
// in no local copy of the chat yet, and one of them may have to stand in for a deleted preview.
function __prevEntry(p) { return { t: p.t, ts: p.ts, mine: p.mine, mg: p.mg }; }
function setPreviewFromMsg(login, m, force) {
  if (!login || !m) return;
  var ts = String(m.client_timestamp || m.timestamp || new Date().toISOString());
  var old = CHATPREV[login];
  var entry = {
    t: msgSummary(m), ts: ts, mine: m.sender_login === currentUser,
    mg: m.message_group_id === undefined || m.message_group_id === null ? '' : String(m.message_group_id),
  };
  var kept = (old && Array.isArray(old.h) ? old.h : old ? [__prevEntry(old)] : []).filter(function (e) {
    return e && (!entry.mg || e.mg !== entry.mg);
  });
  kept.push(__prevEntry(entry));
  kept.sort(function (a, b) { return String(a.ts || '') < String(b.ts || '') ? -1 : String(a.ts || '') > String(b.ts || '') ? 1 : 0; });
  if (!force && old && String(old.ts || '') > ts) {
    old.h = kept.slice(-PREV_KEPT);
    saveChatMeta();
    return;
  }
  entry.h = kept.slice(-PREV_KEPT);
  CHATPREV[login] = entry;
  saveChatMeta();
}

// The newest of a chat's kept previews still shown (not deleted, not expired), or null.
function __keptPreview(login) {
  var p = CHATPREV[login];
  var list = p && Array.isArray(p.h) ? p.h : [];
  var d = effTTLDays(login);
  for (var i = list.length - 1; i >= 0; i--) {
    var e = list[i];
    if (!e || (e.mg && isDeleted(e.mg, e.mine ? currentUser : login))) continue;
    var t = Date.parse(e.ts || '');
    if (d && !isNaN(t) && Date.now() - t > d * 86400000) continue;
    return e;
  }
  return null;
}

function loadPreviews() {
  var logins = Object.keys(contacts);
  if (!logins.length) return Promise.resolve();
  return __bg('load_previews', { contactLogins: logins }).then(function (r) {
    var map = r && r.previews && typeof r.previews === 'object' ? r.previews : {};
    var stale = [];
    Object.keys(map).forEach(function (login) {
      var p = map[login];
      if (!p || typeof p !== 'object') return;
      var m = { sender_login: p.sender_login, decrypted_text: p.text, message_text: p.text, client_timestamp: p.client_timestamp };
      if (p.message_group_id) m.message_group_id = p.message_group_id;
      if (p.file_info && p.file_info.id !== undefined && p.file_info.id !== null) m.file_info = p.file_info;
      setPreviewFromMsg(login, m, true);
      // The history copy keeps a message deleted since: the list shows what came before it.
      if (previewStaleReason(login)) stale.push(rebuildPreview(login));
    });
    refreshContactMeta();
    return Promise.all(stale);
  }).catch(function () {});
}

function previewStaleReason(login) {
  var p = CHATPREV[login];
  if (!p) return '';
  if (p.mg && isDeleted(p.mg, p.mine ? currentUser : login)) return 'deleted';
  var d = effTTLDays(login);
  var t = Date.parse(p.ts || '');
  if (d && !isNaN(t) && Date.now() - t > d * 86400000) return 'expired';
  return '';
}

var __rebuilding = {};
function rebuildPreview(login) {
  if (!login || __rebuilding[login]) return Promise.resolve();
  __rebuilding[login] = true;
  var before = JSON.stringify(CHATPREV[login] || null);
  var stale = previewStaleReason(login);
  var source;
  if (currentContact && currentContact.login === login && window.__lastRendered === login) {
    source = Promise.resolve(messages);
  } else if (stale === 'expired') {
    source = Promise.resolve(null);
  } else {
    source = __bg('load_messages_cached', { contactLogin: login }).then(function (r) {
      if (!r || r.cached !== true) return null;
      return Array.isArray(r.messages) ? r.messages : [];
    }, function () { return null; });
  }
  return source.then(function (list) {
    var found = null;
    var all = Array.isArray(list) ? list : [];
    for (var i = all.length - 1; i >= 0; i--) {
      var m = all[i];
      if (m && !isDeleted(m.message_group_id, m.sender_login) && !msgExpired(m, login)) { found = m; break; }
    }
    // A kept preview newer than what the copy read here has (an own send it lacks) wins.
    var kept = __keptPreview(login);
    var foundTs = found ? String(found.client_timestamp || found.timestamp || '') : '';
    if (kept && (!found || String(kept.ts || '') > foundTs)) {
      var h = CHATPREV[login].h;
      CHATPREV[login] = __prevEntry(kept);
      CHATPREV[login].h = h;
      saveChatMeta();
    } else if (found) setPreviewFromMsg(login, found, true);
    else if (list || stale) {
      delete CHATPREV[login];
      saveChatMeta();
    }
    if (JSON.stringify(CHATPREV[login] || null) !== before) refreshContactMeta();
  }).catch(function () {}).then(function () {
    delete __rebuilding[login];
  });
}
function refreshPreviewAfterDelete(login) { return rebuildPreview(login); }

function auditPreviews() {
  Object.keys(CHATPREV).forEach(function (login) {
    if (previewStaleReason(login)) rebuildPreview(login);
  });
}

function bumpUnread(login, n) {
  if (!login) return;
  UNREAD[login] = Number(UNREAD[login] || 0) + (n === undefined ? 1 : Number(n) || 0);
  saveChatMeta();
}

function clearUnread(login) {
  if (Number(UNREAD[login] || 0) > 0) {
    UNREAD[login] = 0;
    saveChatMeta();
  }
}

function markChatReadAll(login) {
  if (!login) return Promise.resolve();
  clearUnread(login);
  var source = currentContact && currentContact.login === login
    ? Promise.resolve(messages)
    : __bg('load_messages_cached', { contactLogin: login }).then(function (r) {
      return r && Array.isArray(r.messages) ? r.messages : [];
    }, function () { return []; });
  return source.then(function (list) {
    var ids = [];
    list.forEach(function (m) {
      var id = __id(m && m.message_group_id);
      // What blocking held back has not been seen; a receipt for anything else is owed.
      if (!id || m.sender_login === currentUser || READSENT[id] || heldBack(m)) return;
      READSENT[id] = true;
      ids.push(id);
    });
    if (!ids.length) return null;
    __saveReadSent();
    return __sendCtrl(login, { type: 'read', mgids: ids }).catch(function () {});
  });
}

function backgroundFetch(login) {
  if (!login) return Promise.resolve();
  return __bg('fetch_new_messages', { contactLogin: login }).then(function (r) {
    processControls(r && Array.isArray(r.controls) ? r.controls : [], login);
    var fresh = r && Array.isArray(r.messages) ? r.messages : [];
    if (!fresh.length) return;
    setPreviewFromMsg(login, fresh[fresh.length - 1], false);
    var theirs = fresh.filter(function (m) { return m && m.sender_login !== currentUser; }).length;
    if (theirs && !isBlocked(login)) bumpUnread(login, theirs);
    touchContact(login);
  }).catch(function () {});
}

var __syncBusy = false;
var __syncAt = 0;
function syncAllChats() {
  if (__syncBusy || Date.now() - __syncAt < 15000) return Promise.resolve();
  __syncBusy = true;
  __syncAt = Date.now();
  var open = currentContact ? currentContact.login : null;
  var step = Promise.resolve();
  Object.keys(contacts).forEach(function (login) {
    if (login === open) return;
    step = step.then(function () { return backgroundFetch(login); });
  });
  return step.then(function () { __syncBusy = false; }, function () { __syncBusy = false; });
}

function __badgeText(n) { return n > 99 ? '99+' : String(n); }

function refreshContactMeta() {
  var box = document.getElementById('contactsList');
  if (!box) return;
  var rows = box.querySelectorAll('.contact-item[data-login]');
  for (var i = 0; i < rows.length; i++) {
    var login = rows[i].getAttribute('data-login');
    if (isSavedChat(login)) continue;
    var p = CHATPREV[login];
    var prev = rows[i].querySelector('.ci-preview');
    if (prev) prev.textContent = p ? (p.mine ? 'Вы: ' : '') + String(p.t || '') : '';
    var time = rows[i].querySelector('.ci-time');
    if (time) time.textContent = p ? previewTime(p.ts) : '';
    var badge = rows[i].querySelector('.ci-badge');
    if (badge) {
      var n = Number(UNREAD[login] || 0);
      badge.textContent = __badgeText(n);
      badge.style.display = n > 0 ? '' : 'none';
      badge.classList.toggle('muted', !!MUTED[login]);
    }
  }
}

function bumpContactTop(login) {
  var box = document.getElementById('contactsList');
  if (!box || isChatPinned(login)) return;
  var item = box.querySelector('.contact-item[data-login="' + cssAttrEscape(login) + '"]');
  if (!item) return;
  var anchor = null;
  var kids = box.querySelectorAll('.contact-item');
  for (var i = 0; i < kids.length; i++) {
    var l = kids[i].getAttribute('data-login');
    if (kids[i] === item) continue;
    if (isSavedChat(l) || isChatPinned(l)) { anchor = kids[i]; continue; }
    break;
  }
  if (anchor) anchor.after(item);
  else box.insertBefore(item, box.firstChild);
}

function touchContact(login) {
  // A chat with someone who is not a contact gets its row here.
  if (noteStranger(login)) refreshContacts();
  refreshContactMeta();
  bumpContactTop(login);
}

// Logins that wrote to the user without being contacts. Their chats get a row of their own
// (the login as its name) until the user adds, blocks or deletes them.
var STRANGERS_KEY = 'orvanta_strangers';
function strangerList() {
  return __lsList(STRANGERS_KEY).filter(function (l) { return typeof l === 'string' && l; });
}
// Logins that wrote before the contacts came: told apart once the list is there.
var __strangersWaiting = [];
function noteStranger(login) {
  // Before the contacts have come, every login would look like a stranger.
  if (login && !window.__contactsCache) {
    if (__strangersWaiting.indexOf(login) < 0) __strangersWaiting.push(login);
    return false;
  }
  if (!login || login === currentUser || contacts[login] || isBlocked(login)) return false;
  var list = strangerList();
  if (list.indexOf(login) >= 0) return false;
  list.push(login);
  __lsSet(STRANGERS_KEY, list);
  return true;
}
function noteWaitingStrangers() {
  var waiting = __strangersWaiting;
  __strangersWaiting = [];
  var added = waiting.filter(noteStranger);
  if (!added.length) return;
  refreshContacts();
  refreshContactMeta();
  added.forEach(bumpContactTop);
}
function forgetStranger(login) {
  var list = strangerList();
  var at = list.indexOf(login);
  if (at < 0) return;
  list.splice(at, 1);
  __lsSet(STRANGERS_KEY, list);
}
function isStranger(login) { return strangerList().indexOf(login) >= 0; }
// A stranger's chat emptied has nothing left to show: its row goes, and the chat closes.
function dropStrangerChat(login) {
  if (!isStranger(login)) return;
  forgetStranger(login);
  if (currentContact && currentContact.login === login) {
    currentContact = null;
    showWelcomeScreen();
  }
  refreshContacts();
}
// The rows to draw beside the contacts `given`; a stranger who became a contact or was blocked
// is forgotten here.
function strangerRows(given) {
  var known = {};
  given.forEach(function (c) { if (c && c.login) known[c.login] = true; });
  var rows = [];
  strangerList().forEach(function (login) {
    if (known[login] || isBlocked(login) || login === currentUser) forgetStranger(login);
    else rows.push({ login: login, username: login, __stranger: true });
  });
  return rows;
}

function pinnedLogins() {
  return __lsList('orvanta_pinned_logins').filter(function (l) { return typeof l === 'string'; });
}
function isChatPinned(login) { return pinnedLogins().indexOf(login) >= 0; }
function setChatPinned(login, on) {
  var list = pinnedLogins();
  var at = list.indexOf(login);
  if (on && at < 0) list.push(login);
  if (!on && at >= 0) list.splice(at, 1);
  __lsSet('orvanta_pinned_logins', list);
}
function toggleChatPin(login) { setChatPinned(login, !isChatPinned(login)); }

function toggleMuteLogin(login) {
  if (!login) return;
  if (MUTED[login]) delete MUTED[login];
  else MUTED[login] = true;
  saveChatMeta();
}

function toggleMuteCurrent() {
  if (!currentContact) return;
  toggleMuteLogin(currentContact.login);
  refreshContactMeta();
  showToast(MUTED[currentContact.login] ? 'Уведомления отключены' : 'Уведомления включены');
}

// Until the contacts have come there is no list to draw again.
function refreshContacts() { if (window.__contactsCache) updateContactsList(window.__contactsCache); }

function isSavedChat(login) { return !!login && login === currentUser; }

function applyFavoritesChrome(login) {
  var saved = isSavedChat(login);
  ['hdrCallAudio', 'hdrCallVideo'].forEach(function (id) {
    var b = document.getElementById(id);
    if (b) b.style.display = saved ? 'none' : '';
  });
  updateBlockItem();
  // By id: the labels of some of these change with the contact's state.
  ['safetyItem', 'muteItem', 'blockItem', 'renameItem', 'deleteChatItem'].forEach(function (id) {
    var item = document.getElementById(id);
    if (item) item.style.display = saved ? 'none' : '';
  });
}

function blockedList() {
  return __lsList('orvanta_blocked').filter(function (l) { return typeof l === 'string'; });
}
function isBlocked(login) { return blockedList().indexOf(login) >= 0; }
function toggleBlock(login) {
  var list = blockedList();
  var at = list.indexOf(login);
  var since = __lsMap('orvanta_blocked_at');
  if (at >= 0) {
    list.splice(at, 1);
    delete since[login];
  } else {
    list.push(login);
    // Message times are whole seconds: one written in this second counts as after it.
    since[login] = Math.floor(Date.now() / 1000) * 1000;
  }
  __lsSet('orvanta_blocked', list);
  __lsSet('orvanta_blocked_at', since);
}

// A message the blocked contact sent after the blocking: kept, but shown only once unblocked.
// Asked for every bubble drawn: the stored map is parsed again only when it changed.
var __sinceSeen = { raw: null, map: {} };
function heldBack(m) {
  if (!m || !m.sender_login || m.sender_login === currentUser) return false;
  var raw = __lsGet('orvanta_blocked_at') || '{}';
  if (raw !== __sinceSeen.raw) __sinceSeen = { raw: raw, map: __lsMap('orvanta_blocked_at') };
  var since = Number(__sinceSeen.map[m.sender_login]);
  if (!(since > 0) || !isBlocked(m.sender_login)) return false;
  var t = Date.parse(m.client_timestamp || m.timestamp || '');
  return !isNaN(t) && t >= since;
}

// The chat menu's item offers the opposite of the open contact's state.
function updateBlockItem() {
  var label = document.querySelector('#blockItem span');
  if (label) label.textContent = currentContact && isBlocked(currentContact.login) ? 'Разблокировать' : 'Заблокировать';
}

window.blockCurrent = function () {
  if (!currentContact || isSavedChat(currentContact.login)) return;
  var login = currentContact.login;
  toggleBlock(login);
  if (isBlocked(login)) {
    showToast('Контакт заблокирован');
    refreshContacts();
  } else {
    showToast('Разблокирован');
    refreshContacts();
    // What arrived meanwhile was kept back from the list: it shows now. What the user did
    // meanwhile goes to the contact.
    flushOwed(login);
    window.__lastRenderSig = null;
    qt.loadMessages(login);
  }
  updateBlockItem();
};

function doSwipeAction(login) {
  var act = __lsGet('orvanta_swipe_act') || 'none';
  if (act === 'delete') { chatSelClear([login]); return; }
  if (act === 'pin') {
    toggleChatPin(login);
    showToast(isChatPinned(login) ? 'Закреплён' : 'Откреплён');
  } else if (act === 'read') {
    markChatReadAll(login);
    refreshContactMeta();
    showToast('Прочитано');
  } else if (act === 'mute') {
    toggleMuteLogin(login);
    showToast(MUTED[login] ? 'Без звука' : 'Звук включён');
  } else {
    return;
  }
  refreshContacts();
}

/* ---------- gestures on a list item ---------- */
var __chatSwallowUntil = 0;

function attachContactGestures(item, login) {
  var g = null;
  var reset = function () {
    if (!g) return;
    if (g.timer) clearTimeout(g.timer);
    g = null;
    item.style.transition = 'transform 0.2s';
    item.style.transform = '';
    setTimeout(function () { window.__chatSwipeActive = false; }, 0);
  };
  var press = function (x, y) {
    g = { x: x, y: y, at: Date.now(), dir: '', long: false, dx: 0, timer: 0 };
    var mine = g;
    g.timer = setTimeout(function () {
      if (g !== mine || mine.dir) return;
      mine.long = true;
      mine.timer = 0;
      try { if (navigator.vibrate) navigator.vibrate(12); } catch (e) { /* no vibration */ }
      if (chatSel.size) toggleChatSel(login);
      else enterChatSelect(login);
    }, 450);
  };
  var move = function (x, y, e) {
    if (!g) return;
    var dx = x - g.x;
    var dy = y - g.y;
    if (!g.dir) {
      if (Math.abs(dx) < 8 && Math.abs(dy) < 8) return;
      if (g.timer) { clearTimeout(g.timer); g.timer = 0; }
      g.dir = dx < 0 && Math.abs(dx) >= Math.abs(dy) ? 'h' : 'v';
      if (g.dir === 'h') window.__chatSwipeActive = true;
    }
    if (g.dir === 'h') {
      g.dx = Math.max(-96, Math.min(0, dx));
      item.style.transition = 'none';
      item.style.transform = 'translateX(' + g.dx + 'px)';
      if (e && e.cancelable && e.type === 'touchmove') e.preventDefault();
    }
  };
  var release = function () {
    if (!g) return;
    var s = g;
    if (s.timer) clearTimeout(s.timer);
    s.timer = 0;
    reset();
    if (s.long) { __chatSwallowUntil = Date.now() + 350; return; }
    if (s.dir === 'h') {
      __chatSwallowUntil = Date.now() + 350;
      var dist = -s.dx;
      if (!chatSel.size && (dist >= 40 || (dist >= 20 && Date.now() - s.at <= 260))) doSwipeAction(login);
    }
  };
  var abort = function () { reset(); };

  if ('ontouchstart' in window) {
    item.addEventListener('touchstart', function (e) {
      if (e.touches.length !== 1) { abort(); return; }
      press(e.touches[0].clientX, e.touches[0].clientY);
    }, { passive: true });
    item.addEventListener('touchmove', function (e) {
      if (e.touches.length !== 1) { abort(); return; }
      move(e.touches[0].clientX, e.touches[0].clientY, e);
    }, { passive: false });
    item.addEventListener('touchend', release);
    item.addEventListener('touchcancel', abort);
  }
  item.addEventListener('pointerdown', function (e) {
    if (e.pointerType !== 'mouse' || e.button !== 0) return;
    try { item.setPointerCapture(e.pointerId); } catch (err) { /* capture is a nicety */ }
    press(e.clientX, e.clientY);
  });
  item.addEventListener('pointermove', function (e) {
    if (e.pointerType !== 'mouse' || !g) return;
    if (!(e.buttons & 1)) { abort(); return; }
    move(e.clientX, e.clientY, e);
  });
  item.addEventListener('pointerup', function (e) { if (e.pointerType === 'mouse') release(); });
  item.addEventListener('pointercancel', function (e) { if (e.pointerType === 'mouse') abort(); });
  item.addEventListener('lostpointercapture', function (e) { if (e.pointerType === 'mouse' && g) abort(); });
  // Runs before the row's own click (which opens the chat).
  item.addEventListener('click', function (e) {
    if (Date.now() < __chatSwallowUntil) {
      e.stopImmediatePropagation();
      e.preventDefault();
      return;
    }
    if (chatSel.size) {
      e.stopImmediatePropagation();
      e.preventDefault();
      toggleChatSel(login);
    }
  }, true);
}

/* ---------- selecting chats ---------- */
function chatWord(n) {
  var m10 = n % 10;
  var m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return 'чат';
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return 'чата';
  return 'чатов';
}

function enterChatSelect(login) {
  if (!login || isSavedChat(login)) return;
  chatSel.add(login);
  __drawChatSel();
}
function toggleChatSel(login) {
  if (!login || isSavedChat(login)) return;
  if (chatSel.has(login)) chatSel.delete(login);
  else chatSel.add(login);
  __drawChatSel();
}
function exitChatSelect() {
  chatSel.clear();
  __drawChatSel();
}

function __closeChatSelMenu() {
  var menu = document.getElementById('chatSelMenu');
  if (menu) menu.remove();
}

function __selBtn(icon, title, onClick) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'csb-btn';
  b.title = title;
  b.innerHTML = SVGT(icon);
  b.addEventListener('click', function (e) { e.stopPropagation(); onClick(b); });
  return b;
}

function __drawChatSel() {
  var rows = document.querySelectorAll('#contactsList .contact-item[data-login]');
  for (var i = 0; i < rows.length; i++) rows[i].classList.toggle('chat-sel', chatSel.has(rows[i].getAttribute('data-login')));
  var bar = document.getElementById('chatSelBar');
  if (!chatSel.size) {
    if (bar) bar.remove();
    __closeChatSelMenu();
    return;
  }
  var header = document.querySelector('.left-header');
  var title = document.querySelector('.lh-title');
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'chatSelBar';
    bar.className = 'chat-sel-bar';
    if (header) header.appendChild(bar);
    else document.body.appendChild(bar);
  }
  if (title && header) {
    bar.style.top = title.offsetTop + 'px';
    bar.style.height = Math.max(title.offsetHeight, 44) + 'px';
  }
  bar.textContent = '';
  bar.appendChild(__selBtn('x', 'Отмена', exitChatSelect));
  var count = document.createElement('span');
  count.className = 'csb-count';
  count.textContent = chatSel.size + ' ' + chatWord(chatSel.size);
  bar.appendChild(count);
  var sel = Array.from(chatSel);
  var allMuted = sel.every(function (l) { return !!MUTED[l]; });
  var allPinned = sel.every(isChatPinned);
  bar.appendChild(__selBtn('trash', 'Очистить', function () { chatSelClear(Array.from(chatSel)); }));
  bar.appendChild(__selBtn(allMuted ? 'bell-off' : 'bell', 'Уведомления', function () {
    var list = Array.from(chatSel);
    var unmute = list.every(function (l) { return !!MUTED[l]; });
    list.forEach(function (l) { if (!!MUTED[l] === unmute) toggleMuteLogin(l); });
    showToast(unmute ? 'Звук включён' : 'Без звука');
    refreshContacts();
    exitChatSelect();
  }));
  bar.appendChild(__selBtn('pin', 'Закрепить', function () {
    var list = Array.from(chatSel);
    var unpin = list.every(isChatPinned);
    list.forEach(function (l) { setChatPinned(l, !unpin); });
    showToast(unpin ? 'Откреплено' : 'Закреплено');
    refreshContacts();
    exitChatSelect();
  }));
  bar.appendChild(__selBtn('more', 'Ещё', __openChatSelMenu));
}

function __openChatSelMenu(btn) {
  __closeChatSelMenu();
  var menu = document.createElement('div');
  menu.id = 'chatSelMenu';
  menu.className = 'chat-sel-menu';
  var item = function (text, cls, run) {
    var it = document.createElement('div');
    it.className = 'csm-item' + (cls ? ' ' + cls : '');
    it.textContent = text;
    it.addEventListener('click', function (e) { e.stopPropagation(); __closeChatSelMenu(); run(); });
    menu.appendChild(it);
  };
  item('Отметить прочитанным', '', function () {
    Array.from(chatSel).forEach(function (l) { markChatReadAll(l); });
    refreshContacts();
    showToast('Прочитано');
    exitChatSelect();
  });
  item('Очистить', 'danger', function () { chatSelClear(Array.from(chatSel)); });
  document.body.appendChild(menu);
  var r = btn.getBoundingClientRect();
  var w = menu.offsetWidth;
  var h = menu.offsetHeight;
  var left = Math.max(8, Math.min(window.innerWidth - w - 8, r.right - w));
  var top = Math.max(8, Math.min(window.innerHeight - h - 8, r.bottom + 6));
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
}

document.addEventListener('pointerdown', function (e) {
  var menu = document.getElementById('chatSelMenu');
  if (menu && !menu.contains(e.target)) __closeChatSelMenu();
}, true);
document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape' && chatSel.size) exitChatSelect();
});

function __opModal(title) {
  var wrap = document.createElement('div');
  wrap.className = 'op-modal';
  var card = document.createElement('div');
  card.className = 'op-card';
  var h = document.createElement('div');
  h.className = 'op-title';
  h.textContent = title;
  card.appendChild(h);
  wrap.appendChild(card);
  wrap.addEventListener('click', function (e) { if (e.target === wrap) wrap.remove(); });
  document.body.appendChild(wrap);
  return { wrap: wrap, card: card, close: function () { wrap.remove(); } };
}

function __opButton(text, cls, run) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'op-btn' + (cls ? ' ' + cls : '');
  b.textContent = text;
  b.addEventListener('click', run);
  return b;
}

function __clearLocal(login) {
  if (currentContact && currentContact.login === login) {
    messages = [];
    window.__lastRenderSig = null;
    displayMessages([]);
  }
  delete CHATPREV[login];
  UNREAD[login] = 0;
  __lsDel('orvanta_pins_' + login);
  dropStrangerChat(login);
}

function chatSelClear(logins) {
  var list = (Array.isArray(logins) ? logins : []).filter(function (l) { return l && !isSavedChat(l); });
  if (!list.length) return;
  var m = __opModal(list.length === 1 ? 'Очистить чат?' : 'Очистить чаты (' + list.length + ')?');
  var row = document.createElement('div');
  row.className = 'op-actions';
  var run = function (forAll) {
    m.close();
    var failed = 0;
    var step = Promise.resolve();
    list.forEach(function (login) {
      step = step.then(function () {
        return __bg('clear_chat', { receiverLogin: login, forAll: forAll }).then(function () {
          return forAll ? notifyChatCleared(login) : true;
        }, function () { failed++; }).then(function () { __clearLocal(login); });
      });
    });
    return step.then(function () {
      saveChatMeta();
      renderPinBar();
      if (failed) showToast('Не удалось очистить: ' + failed, true);
      else showToast(forAll ? 'Очищено у всех' : 'Очищено');
      refreshContacts();
      exitChatSelect();
    });
  };
  row.appendChild(__opButton('Очистить у меня', 'danger', function () { run(false); }));
  row.appendChild(__opButton('Очистить у всех', 'danger', function () { run(true); }));
  row.appendChild(__opButton('Отмена', 'op-cancel', m.close));
  m.card.appendChild(row);
}

/* ---------- timers ---------- */
setInterval(auditPreviews, 20000);
window.addEventListener('focus', function () {
  auditPreviews();
  Promise.resolve().then(syncAllChats).catch(function () {});
});
document.addEventListener('visibilitychange', function () { if (!document.hidden) auditPreviews(); });

/* ---------- look ---------- */
(function () {
  var css = [
    '.message-timestamp{display:flex;align-items:center;gap:3px}',
    '.message-sent .message-timestamp{justify-content:flex-end}',
    '.msg-ticks{width:15px;height:13px;flex-shrink:0;margin-left:3px}',
    '.msg-ticks.read{color:#4aa3ff}',
    '.msg-ticks.pending{width:12px;height:12px;opacity:.75}',
    '.edited-mark{opacity:.6;margin-right:3px}',
    '.media-dot{display:inline-block;width:7px;height:7px;border-radius:50%;background:#33d15f;margin-left:4px}',
    '.reply-quote{border-left:3px solid #8a7ad1;background:rgba(138,122,209,.12);border-radius:7px;padding:4px 8px;margin-bottom:4px;cursor:pointer;min-width:0}',
    '.reply-quote .rq-name{color:#8a7ad1;font-weight:600;font-size:13px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}',
    '.reply-quote .rq-text{opacity:.8;font-size:13px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}',
    '.fwd-head{display:flex;align-items:center;gap:5px;margin-bottom:4px;font-size:12px}',
    '.fwd-head .fwd-label{opacity:.6;font-size:11px}',
    '.fwd-head .fwd-ava{width:18px;height:18px;border-radius:50%;object-fit:cover}',
    '.fwd-head .fwd-name{color:#8a7ad1;font-weight:600}',
    // The violet of quotes and forwards vanishes on the own bubbles' gradient: there they sit on a
    // dark veil in white.
    '.message-sent .reply-quote{background:rgba(0,0,0,.25);border-left-color:#fff}',
    '.message-sent .reply-quote .rq-name,.message-sent .fwd-head .fwd-name{color:#fff}',
    '.message-sent .fwd-head{background:rgba(0,0,0,.25);border-radius:8px;padding:2px 8px;width:fit-content;max-width:100%}',
    '.message-sent .fwd-head .fwd-label{opacity:.9}',
    'html[data-theme="dark"] .message-sent .reply-quote{background:rgba(0,0,0,.25)}',
    '.hl-flash{background:rgba(138,122,209,.28) !important;transition:background .3s}',
    '.chat-container,.chat-container *{-webkit-user-select:none;user-select:none;-webkit-tap-highlight-color:transparent}',
    'input,textarea,[contenteditable="true"]{-webkit-user-select:text;user-select:text}',
    '.contact-item .ci-top{display:flex;align-items:center;gap:6px}',
    '.contact-item .contact-name{flex:1;min-width:0;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}',
    '.contact-item .ci-pin{color:#9aa0b0;display:inline-flex}',
    '.contact-item .ci-pin svg{width:13px;height:13px}',
    '.contact-item .ci-time{font-size:11px;opacity:.5;flex-shrink:0}',
    '.contact-item .ci-bottom{display:flex;align-items:center;gap:6px}',
    '.contact-item .ci-preview{flex:1;min-width:0;font-size:13px;opacity:.62;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}',
    '.contact-item .ci-badge{min-width:19px;height:19px;border-radius:10px;background:#667eea;color:#fff;font-weight:700;font-size:11px;line-height:19px;text-align:center;padding:0 5px;flex-shrink:0}',
    '.contact-item .ci-badge.muted{background:#b4b4c0}',
    '.contact-item.chat-sel{background:rgba(102,126,234,.14)}',
    '.left-header{position:relative}',
    '.chat-sel-bar{position:absolute;left:0;right:0;display:flex;align-items:center;gap:4px;padding:0 12px;background:inherit;background-color:#f8f9fb;z-index:5}',
    '.chat-sel-bar .csb-count{flex:1;font-weight:600;font-size:15px}',
    '.chat-sel-bar .csb-btn{width:40px;height:40px;border-radius:50%;border:none;background:transparent;color:#667eea;display:flex;align-items:center;justify-content:center;cursor:pointer}',
    '.chat-sel-bar .csb-btn svg{width:21px;height:21px}',
    '.op-modal{position:fixed;inset:0;background:rgba(0,0,0,.45);z-index:4000;display:flex;align-items:center;justify-content:center}',
    '.op-card{background:#fff;border-radius:16px;max-width:340px;width:calc(100% - 32px);padding:18px;box-shadow:0 12px 40px rgba(0,0,0,.25)}',
    '.op-title{font-size:17px;font-weight:600;margin-bottom:12px}',
    '.op-actions{display:flex;flex-wrap:wrap;gap:8px;justify-content:flex-end;margin-top:14px}',
    '.op-btn{border:none;border-radius:999px;padding:8px 16px;font-size:14px;cursor:pointer;background:rgba(0,0,0,.06)}',
    '.op-btn.danger{background:#e5484d;color:#fff}',
    '.op-check{display:flex;align-items:center;gap:6px;font-size:14px}',
    'html[data-theme="dark"] .chat-sel-bar{background-color:var(--ov-panel);color:var(--ov-tx)}',
  ].join('\n');
  addStyle('controlsStyle', css);
})();
