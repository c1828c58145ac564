// What the user does to the open chat's messages: the context menu and press gestures, copy,
// reply, edit, delete, clearing the chat, forwarding, pins with the pin bar, and selecting
// several messages with the selection header.

var __pinIdx = 0;
var __pinCollapsed = false;
var selectMode = false;
var selected = new Set();
var swallowClickUntil = 0;
window.__editDraft = null;

var defAva = 'data:image/svg+xml;utf8,' + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="34" height="34"><circle cx="17" cy="17" r="17" fill="#c8c8d0"/></svg>');

var EDIT_WINDOW_MS = 120000;

function swallowNextClick(ms) {
  swallowClickUntil = Date.now() + (ms === undefined ? 500 : ms);
}

document.addEventListener('click', function (e) {
  if (Date.now() < swallowClickUntil) {
    swallowClickUntil = 0;
    e.stopPropagation();
    e.preventDefault();
  }
}, true);

function msgByMgid(mgid) {
  var id = __id(mgid);
  if (!id) return null;
  for (var i = messages.length - 1; i >= 0; i--) {
    if (__id(messages[i].message_group_id) === id) return messages[i];
  }
  return null;
}

function __plain(m) {
  if (!m) return '';
  if (m.decrypted_text) return String(m.decrypted_text);
  return stripTags(m.message_text);
}

function __hasFile(m) {
  return !!(m && m.file_info && m.file_info.id !== undefined && m.file_info.id !== null);
}

function __own(m) { return !!m && m.sender_login === currentUser; }

function __contactShown(c) {
  return c ? String(c.display_name || c.username || c.login || '') : '';
}

function withinEditWindow(m) {
  if (!__own(m)) return false;
  if (!isReadMarked(m)) return true;
  var t = Date.parse(m.client_timestamp || m.timestamp || '');
  return !isNaN(t) && Date.now() - t < EDIT_WINDOW_MS;
}

/* ---------- context menu ---------- */
var __CTX_ICONS = {
  reply: '<path d="M10 8L4 13l6 5"/><path d="M4 13h10a6 6 0 016 6"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V5a1 1 0 00-1-1H5a1 1 0 00-1 1v10a1 1 0 001 1h3"/>',
  copyimg: '<rect x="3" y="5" width="18" height="14" rx="2"/><circle cx="9" cy="10" r="2"/><path d="M21 16l-5-5-8 8"/>',
  forward: '<path d="M14 8l6 5-6 5"/><path d="M20 13H10a6 6 0 00-6 6"/>',
  pin: '<path d="M9 4h6l-1 6 3 3v2H7v-2l3-3z"/><path d="M12 15v6"/>',
  edit: '<path d="M4 20h4L19 9l-4-4L4 16z"/><path d="M13.5 6.5l4 4"/>',
  select: '<circle cx="12" cy="12" r="9"/><path d="M8 12l3 3 5-6"/>',
  delete: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
};

function __icon(name) {
  return '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' +
    (__CTX_ICONS[name] || '') + '</svg>';
}

function pinsOf(login) {
  if (!login) return [];
  return __lsList('orvanta_pins_' + login).filter(function (p) { return p && typeof p === 'object' && __id(p.m); });
}

function savePinsOf(login, list) {
  if (login) __lsSet('orvanta_pins_' + login, Array.isArray(list) ? list : []);
}

function pinnerOf(mgid) {
  if (!currentContact) return '';
  var id = __id(mgid);
  var p = pinsOf(currentContact.login).filter(function (x) { return __id(x.m) === id; })[0];
  return p ? String(p.by || '') : '';
}

function closeCtx() {
  var menu = document.getElementById('msgCtxMenu');
  if (menu) menu.classList.remove('show');
}

function openCtx(mgid, x, y, viaMouse) {
  var m = msgByMgid(mgid);
  if (!m) return;
  var id = __id(m.message_group_id);
  var menu = document.getElementById('msgCtxMenu');
  if (!menu) {
    menu = document.createElement('div');
    menu.id = 'msgCtxMenu';
    menu.className = 'msg-ctx-menu';
    document.body.appendChild(menu);
  }
  menu.textContent = '';
  var add = function (action, label, cls) {
    var it = document.createElement('div');
    it.className = 'ctx-item' + (cls ? ' ' + cls : '');
    it.setAttribute('data-action', action);
    it.innerHTML = __icon(action === 'pin' ? 'pin' : action);
    var span = document.createElement('span');
    span.textContent = label;
    it.appendChild(span);
    it.addEventListener('click', function (e) {
      e.stopPropagation();
      closeCtx();
      ctxAction(action, id);
    });
    menu.appendChild(it);
  };
  add('reply', 'Ответить');
  if (__plain(m).trim()) add('copy', 'Копировать');
  if (__hasFile(m)) add('copyimg', 'Копировать фото');
  if (__own(m) || !peerRestrict(m.sender_login, 'f')) add('forward', 'Переслать');
  var by = pinnerOf(id);
  if (!by) add('pin', 'Закрепить');
  else if (by === currentUser) add('pin', 'Открепить');
  if (__own(m) && __plain(m).trim() && withinEditWindow(m)) add('edit', 'Изменить');
  if (viaMouse) add('select', 'Выбрать');
  add('delete', 'Удалить', 'danger');
  menu.classList.add('show');
  var w = menu.offsetWidth;
  var h = menu.offsetHeight;
  menu.style.left = Math.max(6, Math.min(window.innerWidth - w - 6, x)) + 'px';
  menu.style.top = Math.max(6, Math.min(window.innerHeight - h - 6, y)) + 'px';
}

function __albumPhotoIds(el) {
  if (!el) return [];
  var cells = el.querySelectorAll('[data-photo-mgid]');
  var ids = [];
  for (var i = 0; i < cells.length; i++) {
    var id = cells[i].getAttribute('data-photo-mgid');
    if (id) ids.push(id);
  }
  return ids;
}

function __msgEl(mgid) {
  var box = document.getElementById('messageContainer');
  return box ? box.querySelector('.message[data-mgid="' + cssAttrEscape(mgid) + '"]') : null;
}

function __selectAll(ids) {
  if (!ids.length) return;
  enterSelect(ids[0]);
  for (var i = 1; i < ids.length; i++) selected.add(ids[i]);
  updateSelUI();
}

function ctxAction(action, mgid) {
  switch (action) {
    case 'reply': startReply(mgid); break;
    case 'copy': copyMsg([mgid]); break;
    case 'copyimg': copyPhotoImg(mgid); break;
    case 'forward': openForward([mgid]); break;
    case 'pin': togglePin(mgid); break;
    case 'edit': startEdit(mgid); break;
    case 'select':
      var photos = __albumPhotoIds(__msgEl(mgid));
      if (photos.length > 1) __selectAll(photos);
      else enterSelect(mgid);
      break;
    case 'delete': openDelete([mgid]); break;
    default: break;
  }
}

document.addEventListener('click', function (e) {
  var menu = document.getElementById('msgCtxMenu');
  if (!menu || !menu.classList.contains('show') || menu.contains(e.target)) return;
  closeCtx();
  e.stopPropagation();
  e.preventDefault();
}, true);
window.addEventListener('resize', closeCtx);

/* ---------- press gestures on the message list ---------- */
var __press = null;
var __lastPointer = 'mouse';

function __targetMsg(box, x, y, target) {
  var hit = target && target.closest ? target.closest('.message[data-mgid]') : null;
  if (hit && box.contains(hit)) return hit;
  var els = box.querySelectorAll('.message[data-mgid]');
  var best = null;
  var bestGap = 23;
  for (var i = 0; i < els.length; i++) {
    var r = els[i].getBoundingClientRect();
    if (y >= r.top - 5 && y <= r.bottom + 5) return els[i];
    var gap = y < r.top ? r.top - y : y - r.bottom;
    if (gap < bestGap) { bestGap = gap; best = els[i]; }
  }
  return best;
}

function __springBack(el) {
  if (!el) return;
  el.style.transition = 'transform 0.28s cubic-bezier(.18,.85,.32,1)';
  el.style.transform = '';
}

(function () {
  var box = document.getElementById('messageContainer');
  if (!box) return;
  box.addEventListener('contextmenu', function (e) {
    if (__lastPointer !== 'mouse') { e.preventDefault(); return; }
    var el = __targetMsg(box, e.clientX, e.clientY, e.target);
    if (!el) return;
    e.preventDefault();
    var id = el.getAttribute('data-mgid');
    if (selectMode) toggleSelect(id);
    else openCtx(id, e.clientX, e.clientY, true);
  });
  box.addEventListener('pointerdown', function (e) {
    __lastPointer = e.pointerType || 'mouse';
    if (e.button !== 0) return;
    var el = __targetMsg(box, e.clientX, e.clientY, e.target);
    if (!el) { __press = null; return; }
    var photo = e.target && e.target.closest ? e.target.closest('[data-photo-mgid]') : null;
    var id = photo && el.contains(photo) ? photo.getAttribute('data-photo-mgid') : el.getAttribute('data-mgid');
    var p = { el: el, id: id, onPhoto: !!photo, x: e.clientX, y: e.clientY, dx: 0, dy: 0, moved: false,
              dragged: false, fired: false, type: __lastPointer, target: e.target, timer: 0 };
    p.timer = setTimeout(function () {
      if (__press !== p) return;
      p.timer = 0;
      p.fired = true;
      try { if (navigator.vibrate) navigator.vibrate(12); } catch (err) { /* no vibration */ }
      var photos = __albumPhotoIds(p.el);
      if (!selectMode) {
        if (photos.length > 1 && !p.onPhoto) __selectAll(photos);
        else enterSelect(p.id);
      } else {
        toggleSelect(p.id);
      }
      swallowNextClick(600);
    }, 400);
    __press = p;
  });
  box.addEventListener('pointermove', function (e) {
    var p = __press;
    if (!p) return;
    p.dx = e.clientX - p.x;
    p.dy = e.clientY - p.y;
    if (Math.abs(p.dx) > 8 || Math.abs(p.dy) > 8) {
      if (p.timer) { clearTimeout(p.timer); p.timer = 0; }
      p.moved = true;
    }
    if (!selectMode && !p.fired && p.dx < -14 && Math.abs(p.dy) < 30) {
      p.dragged = true;
      p.el.style.transition = 'none';
      p.el.style.transform = 'translateX(' + Math.max(-60, p.dx) + 'px)';
    }
  });
  box.addEventListener('pointerup', function (e) {
    var p = __press;
    __press = null;
    if (!p) return;
    if (p.timer) clearTimeout(p.timer);
    if (p.dragged) __springBack(p.el);
    if (p.fired || !p.id) return;
    if (selectMode) {
      if (!p.moved) toggleSelect(p.id);
      return;
    }
    var t = p.target && p.target.closest ? p.target : null;
    if (!p.moved && t && t.closest('.reply-quote')) return;  // the quote's own click scrolls
    if (p.dx < -30 && Math.abs(p.dy) < 42) {
      startReply(p.el.getAttribute('data-mgid'));
      return;
    }
    if (!p.moved && p.type !== 'mouse' &&
        !(t && t.closest('img, [data-photo-mgid], .voice-msg, .circle-msg, video, .file-attachment, a'))) {
      openCtx(p.el.getAttribute('data-mgid'), e.clientX, e.clientY, false);
      swallowNextClick(600);
    }
  });
  box.addEventListener('pointercancel', function () {
    var p = __press;
    __press = null;
    if (!p) return;
    if (p.timer) clearTimeout(p.timer);
    __springBack(p.el);
  });
})();

/* ---------- copying ---------- */
function copyMsg(ids) {
  var texts = [];
  (ids || []).forEach(function (id) {
    var m = msgByMgid(id);
    if (m) texts.push(stripTags(__plain(m)));
  });
  var text = texts.join('\n');
  return copyToClipboard(text).then(function () { showToast('Скопировано'); });
}

function copyPhotoImg(mgid) {
  var m = msgByMgid(mgid);
  var fail = function () { showToast('Не удалось скопировать фото', true); };
  if (!__hasFile(m)) { fail(); return Promise.resolve(); }
  return __bg('get_file_data', { fileId: Number(m.file_info.id), sender: m.sender_login || null }).then(function (r) {
    if (!r || !r.data) throw new Error('no data');
    var blob = b64ToBlob(r.data, r.type || 'image/png');
    return createImageBitmap(blob);
  }).then(function (bmp) {
    var scale = Math.min(1, 2048 / Math.max(bmp.width, bmp.height));
    var canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(bmp.width * scale));
    canvas.height = Math.max(1, Math.round(bmp.height * scale));
    canvas.getContext('2d').drawImage(bmp, 0, 0, canvas.width, canvas.height);
    return new Promise(function (resolve, reject) {
      canvas.toBlob(function (b) { if (b) resolve(b); else reject(new Error('encode')); }, 'image/png');
    });
  }).then(function (png) {
    return navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
  }).then(function () { showToast('Фото скопировано'); }, fail);
}

/* ---------- reply and edit ---------- */
function __ensureReplyBar() {
  var bar = document.getElementById('replyBar');
  if (bar) return bar;
  bar = document.createElement('div');
  bar.id = 'replyBar';
  bar.className = 'reply-bar';
  var body = document.createElement('div');
  body.className = 'rb-body';
  var title = document.createElement('div');
  title.className = 'rb-title';
  var text = document.createElement('div');
  text.className = 'rb-text';
  body.appendChild(title);
  body.appendChild(text);
  var close = document.createElement('button');
  close.type = 'button';
  close.className = 'rb-close';
  close.textContent = '×';
  close.addEventListener('click', cancelReplyEdit);
  bar.appendChild(body);
  bar.appendChild(close);
  var area = document.querySelector('.input-area');
  var panel = area ? area.querySelector('.input-panel') : null;
  if (area && panel) area.insertBefore(bar, panel);
  else if (area) area.appendChild(bar);
  else document.body.appendChild(bar);
  return bar;
}

function showReplyBar(title, text) {
  var bar = __ensureReplyBar();
  bar.querySelector('.rb-title').textContent = String(title || '');
  bar.querySelector('.rb-text').textContent = String(text || '');
  bar.classList.add('show');
}

function hideReplyBar() {
  var bar = document.getElementById('replyBar');
  if (bar) bar.classList.remove('show');
}

function cancelReplyEdit() {
  window.__replyDraft = null;
  window.__editDraft = null;
  hideReplyBar();
  resetMessageInput();
  updateComposerButtons();
}

function __focusComposer() {
  var input = document.getElementById('messageInput');
  if (input) input.focus();
  return input;
}

function startReply(mgid) {
  var m = msgByMgid(mgid);
  if (!m) return;
  window.__editDraft = null;
  var name = __own(m) ? 'Вы' : (__contactShown(currentContact) || String(m.sender_login || ''));
  var summary = msgSummary(m);
  window.__replyDraft = { mgid: __id(m.message_group_id), sender: m.sender_login, name: name, text: summary };
  showReplyBar('Ответ ' + name, summary);
  __focusComposer();
}

function startEdit(mgid) {
  var m = msgByMgid(mgid);
  if (!m || !__own(m)) return;
  window.__replyDraft = null;
  window.__editDraft = { mgid: __id(m.message_group_id) };
  var text = __plain(m);
  var input = __focusComposer();
  if (input) input.value = text;
  showReplyBar('Редактирование', text);
  updateComposerButtons();
}

function commitEdit(text) {
  var draft = window.__editDraft;
  window.__editDraft = null;
  hideReplyBar();
  resetMessageInput();
  var t = String(text === undefined || text === null ? '' : text);
  if (!draft || !t.trim()) { updateComposerButtons(); return; }
  var id = draft.mgid;
  var now = Date.now();
  MSGEDIT[id] = { text: t, at: now, by: currentUser };
  saveMeta();
  messages.forEach(function (m) {
    if (__id(m.message_group_id) !== id) return;
    m.decrypted_text = t;
    m.message_text = escapeHtmlLocal(t);
  });
  window.__lastRenderSig = null;
  displayMessages(messages);
  updateComposerButtons();
  if (currentContact) {
    rebuildPreview(currentContact.login);
    __sendCtrl(currentContact.login, { type: 'edit', mgid: id, text: t, edited_at: now }).catch(function () {});
  }
}

/* ---------- delete and clear ---------- */
function __checkRow(id, label) {
  var row = document.createElement('label');
  row.className = 'op-check';
  var box = document.createElement('input');
  box.type = 'checkbox';
  box.id = id;
  row.appendChild(box);
  row.appendChild(document.createTextNode(label));
  return { row: row, box: box };
}

function openDelete(ids) {
  var list = (ids || []).map(__id).filter(Boolean);
  if (!list.length) return;
  var m = __opModal('Удалить ' + (list.length === 1 ? 'сообщение' : 'сообщения (' + list.length + ')') + '?');
  var all = __checkRow('delAll', ' Удалить у всех');
  m.card.appendChild(all.row);
  var row = document.createElement('div');
  row.className = 'op-actions';
  row.appendChild(__opButton('Отмена', 'op-cancel', m.close));
  row.appendChild(__opButton('Удалить', 'danger', function () {
    var forAll = all.box.checked;
    m.close();
    var failed = 0;
    var chat = currentContact ? currentContact.login : '';
    var step = Promise.resolve();
    list.forEach(function (id) {
      step = step.then(function () {
        if (!forAll) return null;
        var msg = msgByMgid(id);
        return __bg('delete_message_all', { messageGroupId: id }).then(function (r) {
          if (!r || r.success !== true) failed++;
        }, function () { failed++; }).then(function () {
          if (msg && !__own(msg) && chat) return __sendCtrl(chat, { type: 'delete', mgid: id }).catch(function () {});
          return null;
        });
      }).then(function () { applyDeleteLocal(id); });
    });
    return step.then(function () {
      exitSelect();
      if (failed) showToast('Не удалось удалить у всех: ' + failed, true);
    });
  }));
  m.card.appendChild(row);
}

function __clearChatLocal(login) {
  var open = !!currentContact && currentContact.login === login;
  if (open) {
    messages = [];
    window.__lastRenderSig = null;
    displayMessages([]);
  }
  delete CHATPREV[login];
  UNREAD[login] = 0;
  saveChatMeta();
  refreshContactMeta();
  savePinsOf(login, []);
  __pinCollapsed = false;
  if (open) renderPinBar();
  dropStrangerChat(login);
}

function clearChatLocalView(login) {
  if (!login) return;
  __bg('clear_chat', { receiverLogin: login, forAll: false }).catch(function () {});
  __clearChatLocal(login);
}

function openClearChat() {
  if (!currentContact) return;
  var login = currentContact.login;
  var m = __opModal('Очистить чат?');
  var all = __checkRow('clrAll', ' Очистить у всех');
  m.card.appendChild(all.row);
  var row = document.createElement('div');
  row.className = 'op-actions';
  row.appendChild(__opButton('Отмена', 'op-cancel', m.close));
  row.appendChild(__opButton('Очистить', 'danger', function () {
    var forAll = all.box.checked;
    m.close();
    return __bg('clear_chat', { receiverLogin: login, forAll: forAll }).then(function () {
      if (forAll) notifyChatCleared(login);
      return '';
    }, function (e) { return __errorText(e); }).then(function (error) {
      __clearChatLocal(login);
      if (error) showToast('Не удалось очистить чат: ' + error, true);
      else showToast('Чат очищен');
    });
  }));
  m.card.appendChild(row);
}

/* ---------- forward ---------- */
function openForward(ids) {
  var list = (ids || []).map(__id).filter(Boolean);
  if (!list.length) return;
  var m = __opModal('Переслать');
  var scroller = document.createElement('div');
  scroller.className = 'fwd-list';
  Object.keys(contacts).forEach(function (login) {
    var c = contacts[login];
    var it = document.createElement('div');
    it.className = 'fwd-item';
    it.setAttribute('data-login', login);
    var img = document.createElement('img');
    img.alt = '';
    var ava = c && typeof c.avatar === 'string' && c.avatar.indexOf('data:image/') === 0 ? c.avatar : defAva;
    img.setAttribute('src', ava);
    var name = document.createElement('span');
    name.textContent = __contactShown(c) || login;
    it.appendChild(img);
    it.appendChild(name);
    it.addEventListener('click', function () {
      m.close();
      doForward(list, login).then(function (failed) {
        if (failed) showToast('Не удалось переслать: ' + failed, true);
        else showToast('Переслано');
      });
      exitSelect();
    });
    scroller.appendChild(it);
  });
  m.card.appendChild(scroller);
  var row = document.createElement('div');
  row.className = 'op-actions';
  row.appendChild(__opButton('Отмена', 'op-cancel', m.close));
  m.card.appendChild(row);
}

// Forwards in list order; resolves with the number of messages that could not be sent at all.
function doForward(ids, to) {
  var want = {};
  (ids || []).forEach(function (id) { want[__id(id)] = true; });
  var found = messages.filter(function (m) { return want[__id(m.message_group_id)]; });
  var failed = 0;
  var c = currentContact;
  var step = Promise.resolve();
  found.forEach(function (m) {
    step = step.then(function () {
      var own = __own(m);
      var ava = !own && c && typeof c.avatar === 'string' && c.avatar.indexOf('data:image/') === 0 ? c.avatar : null;
      // The receiver reads the name: the user's own shown name, never "Вы".
      var name = own ? String(currentUserName || currentUser) : (__contactShown(c) || String(m.sender_login || ''));
      var ref = { sender: m.sender_login, name: name, avatar: ava };
      // A forward into the open chat shows there at once, as a message typed there does.
      var shown = function (r) {
        if (r && r.__sent !== false) markSent(r.message_group_id);
        if (r && typeof r === 'object' && currentContact && currentContact.login === to) appendMessage(r);
      };
      var asText = function () {
        var text = __plain(m).trim() ? __plain(m) : msgSummary(m);
        var args = { receiverLogin: to, text: text, forwardFrom: ref };
        return __bg('chat_send_message', args).then(shown, function () { failed++; });
      };
      var fid = m.file_info ? m.file_info.id : undefined;
      var numeric = typeof fid === 'number' || (typeof fid === 'string' && /^\d+$/.test(fid));
      if (!numeric) return asText();
      var fargs = { receiverLogin: to, fileId: Number(fid), sender: m.sender_login || null, forwardFrom: ref };
      return __bg('forward_file', fargs).then(shown, asText);
    });
  });
  return step.then(function () { return failed; });
}

/* ---------- pins ---------- */
function __redrawList() {
  window.__lastRenderSig = null;
  displayMessages(messages);
}

function togglePin(mgid) {
  if (!currentContact) return;
  var login = currentContact.login;
  var id = __id(mgid);
  if (!id) return;
  var pins = pinsOf(login);
  var mine = pins.filter(function (p) { return __id(p.m) === id; })[0];
  if (mine && mine.by !== currentUser) {
    showToast('Открепить может только закрепивший', true);
    return;
  }
  var added = !mine;
  if (added) pins.push({ m: id, by: currentUser });
  else pins = pins.filter(function (p) { return __id(p.m) !== id; });
  savePinsOf(login, pins);
  __pinCollapsed = false;
  renderPinBar();
  __redrawList();
  __sendCtrl(login, { type: 'pin', mgid: id, pinned: added }).catch(function () {});
}

// `chat` is the chat the control came in for (a copy from the user's other device carries the
// user's own login as sender).
function applyPinControl(sender, control, chat) {
  var login = chat || sender;
  var id = __id(control && control.mgid);
  if (!login || !id) return;
  var pins = pinsOf(login);
  if (control.pinned) {
    if (!pins.some(function (p) { return __id(p.m) === id; })) {
      pins.push({ m: id, by: sender });
      __pinCollapsed = false;
    }
  } else {
    pins = pins.filter(function (p) { return __id(p.m) !== id; });
  }
  savePinsOf(login, pins);
  if (currentContact && currentContact.login === login) {
    renderPinBar();
    __redrawList();
  }
}

function __ensurePinBar() {
  var bar = document.getElementById('pinBar');
  if (bar) return bar;
  bar = document.createElement('div');
  bar.id = 'pinBar';
  bar.className = 'pin-bar';
  bar.innerHTML = '<div class="pb-track"><div class="pb-knob"></div></div>' +
    '<div class="pb-body"><div class="pb-title">Закреплённое сообщение</div><div class="pb-text"></div></div>' +
    '<button type="button" class="pb-close">✕</button>';
  bar.querySelector('.pb-close').addEventListener('click', function (e) {
    e.stopPropagation();
    __pinCollapsed = true;
    renderPinBar();
  });
  bar.addEventListener('click', cyclePin);
  var box = document.getElementById('messageContainer');
  if (box && box.parentNode) box.parentNode.insertBefore(bar, box);
  else document.body.appendChild(bar);
  return bar;
}

function renderPinBar() {
  var pins = currentContact ? pinsOf(currentContact.login) : [];
  var bar = document.getElementById('pinBar');
  if (!pins.length || __pinCollapsed) {
    if (bar) bar.classList.remove('show');
    return;
  }
  bar = __ensurePinBar();
  if (__pinIdx >= pins.length || __pinIdx < 0) __pinIdx = 0;
  var m = msgByMgid(pins[__pinIdx].m);
  bar.querySelector('.pb-text').textContent = m ? msgSummary(m) : '(сообщение)';
  var knob = bar.querySelector('.pb-knob');
  var part = 100 / pins.length;
  knob.style.height = part + '%';
  knob.style.top = (__pinIdx * part) + '%';
  bar.classList.add('show');
}

function cyclePin() {
  var pins = currentContact ? pinsOf(currentContact.login) : [];
  if (!pins.length) return;
  if (__pinIdx >= pins.length) __pinIdx = 0;
  var id = __id(pins[__pinIdx].m);
  if (msgByMgid(id)) scrollToMgid(id);
  __pinIdx = (__pinIdx + 1) % pins.length;
  renderPinBar();
}

function renderPinEvents(container) {
  var box = container || document.getElementById('messageContainer');
  if (!box || !currentContact) return;
  var pins = pinsOf(currentContact.login);
  pins.forEach(function (p) {
    var id = __id(p.m);
    var el = box.querySelector('.message[data-mgid="' + cssAttrEscape(id) + '"]');
    if (!el) {
      var photo = box.querySelector('[data-photo-mgid="' + cssAttrEscape(id) + '"]');
      el = photo ? photo.closest('.message') : null;
    }
    if (!el) return;
    var before = el.previousElementSibling;
    if (before && before.classList.contains('pin-event')) return;
    var m = msgByMgid(id);
    var who = p.by === currentUser ? 'Вы' : (__contactShown(currentContact) || String(p.by || ''));
    var note = document.createElement('div');
    note.className = 'pin-event';
    note.textContent = who + ' закрепил(а) «' + shortText(m ? msgSummary(m) : '', 40) + '»';
    el.parentNode.insertBefore(note, el);
  });
}

/* ---------- selecting messages ---------- */
function enterSelect(mgid) {
  var id = __id(mgid);
  if (!id) return;
  selectMode = true;
  selected = new Set([id]);
  var box = document.getElementById('messageContainer');
  if (box) box.classList.add('selecting');
  closeCtx();
  updateSelUI();
}

function toggleSelect(mgid) {
  var id = __id(mgid);
  if (!id) return;
  if (!selectMode) { enterSelect(id); return; }
  if (selected.has(id)) selected.delete(id);
  else selected.add(id);
  if (!selected.size) {
    exitSelect();
    swallowNextClick(450);
    return;
  }
  updateSelUI();
}

function exitSelect() {
  selectMode = false;
  selected = new Set();
  var box = document.getElementById('messageContainer');
  if (box) {
    box.classList.remove('selecting');
    var marked = box.querySelectorAll('.msg-selrow, .photo-sel');
    for (var i = 0; i < marked.length; i++) marked[i].classList.remove('msg-selrow', 'photo-sel');
    var checks = box.querySelectorAll('.sel-check');
    for (var j = 0; j < checks.length; j++) checks[j].remove();
  }
  var header = document.getElementById('selHeader');
  if (header) header.remove();
  __updateSelActionBar();
}

function canForwardSelection() {
  if (!selected.size) return false;
  var ok = true;
  selected.forEach(function (id) {
    var m = msgByMgid(id);
    if (m && !__own(m) && peerRestrict(m.sender_login, 'f')) ok = false;
  });
  return ok;
}

function __selectedIds() { return Array.from(selected); }

function updateSelUI() {
  var box = document.getElementById('messageContainer');
  if (!box) return;
  var els = box.querySelectorAll('.message[data-mgid]');
  for (var i = 0; i < els.length; i++) {
    var el = els[i];
    var id = el.getAttribute('data-mgid');
    var cells = el.querySelectorAll('[data-photo-mgid]');
    var any = selected.has(id);
    for (var k = 0; k < cells.length; k++) {
      var on = selected.has(cells[k].getAttribute('data-photo-mgid'));
      cells[k].classList.toggle('photo-sel', on);
      if (on) any = true;
    }
    el.classList.toggle('msg-selrow', any);
    if (el.classList.contains('album-msg')) continue;
    var check = el.querySelector(':scope > .sel-check');
    if (!check) {
      check = document.createElement('span');
      check.className = 'sel-check';
      el.appendChild(check);
    }
    check.classList.toggle('on', any);
  }
  __drawSelHeader();
  __updateSelActionBar();
}

function __hdrBtn(cls, title, html, run) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'sh-btn ' + cls;
  b.title = title;
  b.innerHTML = html;
  b.addEventListener('click', function (e) { e.stopPropagation(); run(); });
  return b;
}

function __drawSelHeader() {
  var header = document.querySelector('.chat-header');
  if (!header) return;
  var bar = document.getElementById('selHeader');
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'selHeader';
    bar.className = 'sel-header';
    header.appendChild(bar);
  }
  bar.textContent = '';
  bar.appendChild(__hdrBtn('sh-close', 'Отмена', '✕', exitSelect));
  var count = document.createElement('span');
  count.className = 'sh-count';
  count.textContent = 'Выбрано ' + selected.size;
  bar.appendChild(count);
  var ids = __selectedIds();
  var msgs = ids.map(msgByMgid).filter(Boolean);
  if (msgs.length === 1 && ids.length === 1 && __own(msgs[0]) && __plain(msgs[0]).trim() && withinEditWindow(msgs[0])) {
    bar.appendChild(__hdrBtn('sh-edit', 'Изменить', __icon('edit'), function () {
      var id = ids[0];
      exitSelect();
      startEdit(id);
    }));
  }
  if (msgs.length && msgs.every(function (m) { return __plain(m).trim() && !__hasFile(m); })) {
    bar.appendChild(__hdrBtn('sh-copy', 'Копировать', __icon('copy'), function () {
      copyMsg(ids);
      exitSelect();
    }));
  }
  if (canForwardSelection()) {
    bar.appendChild(__hdrBtn('sh-forward', 'Переслать', __icon('forward'), function () {
      if (!canForwardSelection()) { showToast('Автор запретил пересылку', true); return; }
      openForward(__selectedIds());
    }));
  }
  bar.appendChild(__hdrBtn('sh-delete', 'Удалить', __icon('delete'), function () { openDelete(__selectedIds()); }));
}

function __updateSelActionBar() {
  var touch = (navigator.maxTouchPoints || 0) > 0;
  var bar = document.getElementById('selActionBar');
  if (!touch || !selectMode) {
    if (bar) bar.classList.remove('show');
    document.body.classList.remove('selmode');
    return;
  }
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'selActionBar';
    bar.className = 'sel-action-bar';
    var reply = document.createElement('button');
    reply.type = 'button';
    reply.className = 'sab-reply';
    reply.textContent = 'Ответить';
    reply.addEventListener('click', function () {
      var first = __selectedIds()[0];
      exitSelect();
      if (first) startReply(first);
    });
    var fwd = document.createElement('button');
    fwd.type = 'button';
    fwd.className = 'sab-forward';
    fwd.textContent = 'Переслать';
    fwd.addEventListener('click', function () {
      if (!canForwardSelection()) { showToast('Автор запретил пересылку', true); return; }
      var ids = __selectedIds();
      exitSelect();
      openForward(ids);
    });
    bar.appendChild(reply);
    bar.appendChild(fwd);
    var panel = document.getElementById('rightPanel') || document.body;
    panel.appendChild(bar);
  }
  bar.querySelector('.sab-forward').style.display = canForwardSelection() ? '' : 'none';
  bar.classList.add('show');
  document.body.classList.add('selmode');
}

/* ---------- look ---------- */
(function () {
  var css = [
    '.msg-ctx-menu{display:none;position:fixed;z-index:3500;background:#fff;border-radius:12px;box-shadow:0 10px 30px rgba(0,0,0,.18);padding:6px 0;min-width:180px}',
    '.msg-ctx-menu.show{display:block}',
    '.msg-ctx-menu .ctx-item{display:flex;align-items:center;gap:12px;padding:9px 16px;font-size:15px;cursor:pointer;color:#1a1a1a}',
    '.msg-ctx-menu .ctx-item svg{width:18px;height:18px;opacity:.72;flex-shrink:0}',
    '.msg-ctx-menu .ctx-item:hover{background:rgba(138,122,209,.15)}',
    '.msg-ctx-menu .ctx-item.danger{color:#e5484d}',
    '.fwd-list{max-height:52vh;overflow-y:auto}',
    '.fwd-item{display:flex;align-items:center;gap:10px;padding:7px 4px;cursor:pointer;border-radius:10px}',
    '.fwd-item:hover{background:rgba(138,122,209,.12)}',
    '.fwd-item img{width:34px;height:34px;border-radius:50%;object-fit:cover}',
    '.reply-bar{display:none;align-items:center;gap:10px;padding:6px 10px;margin-bottom:6px;background:rgba(138,122,209,.08);border-radius:10px}',
    '.reply-bar.show{display:flex}',
    '.reply-bar .rb-body{flex:1;min-width:0;border-left:3px solid #8a7ad1;padding-left:8px}',
    '.reply-bar .rb-title{font-size:12px;color:#8a7ad1;font-weight:600}',
    '.reply-bar .rb-text{font-size:13px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}',
    '.reply-bar .rb-close,.pin-bar .pb-close{border:none;background:transparent;font-size:18px;cursor:pointer;color:#8a7ad1}',
    '.pin-bar{display:none;align-items:center;gap:10px;padding:6px 14px;background:rgba(138,122,209,.06);cursor:pointer;flex-shrink:0}',
    '.pin-bar.show{display:flex}',
    '.pin-bar .pb-track{position:relative;width:3px;height:32px;border-radius:2px;background:rgba(102,126,234,.25)}',
    '.pin-bar .pb-knob{position:absolute;left:0;width:3px;min-height:28%;border-radius:2px;background:#667eea}',
    '.pin-bar .pb-body{flex:1;min-width:0}',
    '.pin-bar .pb-title{font-size:12px;color:#8a7ad1;font-weight:600}',
    '.pin-bar .pb-text{font-size:13px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}',
    '.pin-event{align-self:center;flex-shrink:0;max-width:82%;font-size:12px;background:rgba(138,122,209,.16);border-radius:999px;padding:4px 12px;margin:4px 0 8px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}',
    '.messages-container.selecting .message{cursor:pointer}',
    '.msg-selrow{box-shadow:0 0 0 100vmax rgba(74,163,255,.13) !important;clip-path:inset(0 -100vmax)}',
    '.photo-sel{outline:3px solid #4aa3ff;outline-offset:-3px;filter:brightness(.85)}',
    '.sel-check{position:absolute;top:50%;margin-top:-11px;width:22px;height:22px;border-radius:50%;border:2px solid #9aa;background:#fff;box-sizing:border-box}',
    '.message-received .sel-check{right:-32px}',
    '.message-sent .sel-check{left:-32px}',
    '.sel-check.on{background:#4aa3ff;border-color:#4aa3ff}',
    '.sel-check.on::after{content:"";position:absolute;left:6px;top:2px;width:5px;height:10px;border:solid #fff;border-width:0 2px 2px 0;transform:rotate(45deg)}',
    '.sel-header{position:absolute;inset:0;display:flex;align-items:center;gap:8px;padding:0 16px;background:inherit;background-color:#f1eef9;z-index:70}',
    '.sel-header .sh-count{flex:1;font-weight:600;font-size:16px}',
    '.sel-header .sh-btn{width:40px;height:40px;border-radius:50%;border:none;background:transparent;color:#667eea;cursor:pointer;display:flex;align-items:center;justify-content:center;font-size:18px}',
    '.sel-header .sh-btn svg{width:21px;height:21px}',
    '.sel-action-bar{display:none;gap:10px;padding:10px 16px}',
    '.sel-action-bar.show{display:flex}',
    '.sel-action-bar button{flex:1;border:none;border-radius:14px;padding:12px;font-size:15px;color:#fff;background:linear-gradient(135deg,#667eea,#764ba2);cursor:pointer}',
    'body.selmode .input-area{display:none}',
    'html[data-theme="dark"] .sel-header{background-color:var(--ov-panel);color:var(--ov-tx)}',
    'html[data-theme="dark"] .sel-check{background:var(--ov-card);border-color:var(--ov-sub)}',
    'html[data-theme="dark"] .sel-check.on{background:#4aa3ff;border-color:#4aa3ff}',
    'html[data-theme="dark"] .fwd-item:hover{background:var(--ov-card-2)}',
  ].join('\n');
  addStyle('selectStyle', css);
})();
