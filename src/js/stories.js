// Stories and the story editor (later), then the chat page's common functions: the toast,
// dialogs, menus, the scroll-down button, the contact list and the opening of a chat.

/* ---------- stories (not here yet) ---------- */
function loadStories() { return Promise.resolve(); }
function openMyStories() {}
function openStoryEditor(files) {}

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
  if (menu.classList.contains('show')) updateMuteItem();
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
  contacts = {};
  given.forEach(function (c) { if (c && c.login) contacts[c.login] = c; });
  window.__contactsCache = given;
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
