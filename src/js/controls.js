// Message meta (sent, read, edited, deleted, played marks), peer control messages and the chat
// list's maps. Until the meta and the chat-list features arrive, these keep the chat page
// working: messages draw with their time, nothing is marked, every chat is ordinary.

/* ---------- message meta ---------- */
var SENT = {};

function processControls(list) { /* no control message is acted on yet */ }
function markSent(mgid) { if (mgid) SENT[String(mgid)] = true; }
function isSentMarked(mgid) { return !!SENT[String(mgid)]; }
function isDeleted(mgid) { return false; }
function msgExpired(m) { return false; }
function editOf(m) { return null; }
function applyDeleteLocal(mgid) {}
function peerRestrict(login, kind) { return false; }
function broadcastPrivacyIfDirty() {}
function showTtlNote(login) {}
function syncTtlToPeer(login) {}
function cancelReads() {}
function observeReceived(container) {}

// The first author of a forwarded message, as text.
function renderForwardHead(m) {
  var f = m && m.forward_from;
  if (!f) return null;
  var head = document.createElement('div');
  head.className = 'fwd-head';
  head.textContent = 'Переслано от ' + String(f.name || f.sender || '');
  return head;
}

// The quoted message of a reply, as text.
function renderReplyQuote(m) {
  var r = m && m.reply_to;
  if (!r) return null;
  var quote = document.createElement('div');
  quote.className = 'reply-quote';
  if (r.mgid) quote.setAttribute('data-reply-mgid', String(r.mgid));
  var who = document.createElement('div');
  who.className = 'rq-name';
  who.textContent = String(r.name || r.sender || '');
  var text = document.createElement('div');
  text.className = 'rq-text';
  text.textContent = String(r.text || '');
  quote.appendChild(who);
  quote.appendChild(text);
  return quote;
}

// The timestamp row: the time and, for own messages, a clock until the server has it.
function buildTimestamp(m) {
  var row = document.createElement('div');
  row.className = 'message-timestamp';
  row.textContent = String(m.display_time || '');
  if (m.sender_login === currentUser) {
    var tick = document.createElement('span');
    tick.className = 'msg-tick';
    tick.textContent = isSentMarked(m.message_group_id) ? ' ✓' : ' 🕓';
    row.appendChild(tick);
  }
  return row;
}

/* ---------- chat list maps ---------- */
var CHATPREV = {};
var UNREAD = {};
var MUTED = {};
var SVGT = 'data:image/svg+xml;utf8,';
var FAVAVA = SVGT + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">' +
  '<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#667eea"/>' +
  '<stop offset="1" stop-color="#764ba2"/></linearGradient></defs><circle cx="20" cy="20" r="20" fill="url(#g)"/>' +
  '<path d="M14 11h12v18l-6-4-6 4z" fill="none" stroke="#fff" stroke-width="2" stroke-linejoin="round"/></svg>');

function pinnedLogins() { return []; }
function isChatPinned(login) { return false; }
function isBlocked(login) { return false; }
function previewTime(ts) {
  var d = new Date(ts);
  if (isNaN(d.getTime())) return '';
  var two = function (n) { return (n < 10 ? '0' : '') + n; };
  return two(d.getHours()) + ':' + two(d.getMinutes());
}
function attachContactGestures(row, login) {}
function applyFavoritesChrome(login) {}
function refreshContactMeta() {}
function clearUnread(login) { delete UNREAD[login]; }
function setPreviewFromMsg(login, m) {}
function touchContact(login) {}
function bumpUnread(login, n) {}
function backgroundFetch(login) { return Promise.resolve(); }
function loadPreviews() { return Promise.resolve(); }
function syncAllChats() { return Promise.resolve(); }
function rebuildPreview(login) {}
