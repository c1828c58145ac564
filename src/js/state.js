// Chat page session: the state every chat-page script shares, the guarded command call and the
// facade `qt`, chat loading and pulling, back-end events, presence and notifications.
// Loaded second, so everything declared here exists when the later scripts run.

/* ---------- shared state ---------- */
var currentUser = '';
var contacts = {};
var currentContact = null;
var messages = [];
var isMobile = window.innerWidth <= 768;
var attachMenuOpen = false;
var currentFullscreenImageData = null;
var currentFullscreenFileName = '';
var fullscreenZoomLevel = 1;
var ZOOM_STEP = 0.25;
var MIN_ZOOM = 1;
var MAX_ZOOM = 3;

window.__loadInFlight = false;
window.__loadPending = null;
window.__lastRendered = null;
window.__lastRenderSig = null;
window.__renderLimit = 60;
window.__pullInFlight = false;
window.__replyDraft = null;
window.__acctPoll = null;

var peerPresence = {};
var __presenceHeld = {};   // user id -> {record, timer}: an offline report waiting out its 15 s
var appFocused = true;
var RELOGIN_WINDOW_MS = 30000;
var PRESENCE_HOLD_MS = 15000;

/* ---------- guarded call ---------- */
var __reloginStarted = false;

function __errorText(e) {
  if (e && typeof e === 'object' && e.message !== undefined) return String(e.message);
  return String(e);
}

// A session that the server no longer knows sends the page to the start page, which tries the
// remembered login; a second expiry within 30 s means that did not help, so the login page.
function __relogin() {
  if (__reloginStarted) return;
  __reloginStarted = true;
  var target = 'log_wind1.html';
  try {
    var now = Date.now();
    var last = Number(sessionStorage.getItem('__reloginAt') || 0) || 0;
    if (now - last < RELOGIN_WINDOW_MS) {
      sessionStorage.removeItem('__reloginAt');
    } else {
      sessionStorage.setItem('__reloginAt', String(now));
      target = 'index.html';
    }
  } catch (e) {
    target = 'log_wind1.html';
  }
  window.location.href = target;
}

function __invoke(cmd, args) {
  return shellBridge.invoke(cmd, args === undefined ? {} : args).catch(function (e) {
    // Once the page is leaving for a new login, a call cut off by the navigation is no failure
    // to show either.
    if (__reloginStarted || __errorText(e) === '__RELOGIN__') {
      __relogin();
      return new Promise(function () {});
    }
    throw e;
  });
}

function __listen(event, handler) {
  return shellBridge.listen(event, handler);
}

function __err(e) {
  try {
    var text = __errorText(e);
    if (text === '__cancelled__') return;
    showToast(text, true);
  } catch (ignored) { /* reporting never fails the caller */ }
}

// Background work: failures, "__RELOGIN__" included, are nobody's business.
function __quiet(cmd, args) {
  try {
    return shellBridge.invoke(cmd, args === undefined ? {} : args).catch(function () { return null; });
  } catch (e) {
    return Promise.resolve(null);
  }
}

/* ---------- facade ---------- */
// A trust state answered for a chat that is no longer open belongs to no badge.
function __trustFor(login, state) {
  if (currentContact && currentContact.login === login) renderTrustBadge(state || 'unknown');
}

var __initFailures = 0;
// Asks chat_init again after 2 s, doubling up to a minute while it keeps failing.
function __retryInit() {
  if (window.__initRetry) return;
  var wait = Math.min(60000, 2000 * Math.pow(2, Math.min(5, __initFailures)));
  __initFailures++;
  window.__initRetry = setTimeout(function () {
    window.__initRetry = null;
    qt.loadUserData();
  }, wait);
}

// A list the back end answers with "contacts_loaded": false is no list: taken for the real one,
// every contact who writes would become a stranger.
function __contactsOf(r) {
  return r && Array.isArray(r.contacts) && r.contacts_loaded !== false ? r.contacts : null;
}

window.qt = {
  loadUserData: function () {
    return __invoke('chat_init', {}).then(function (r) {
      if (r && r.current_user) setCurrentUser(r.current_user);
      var list = __contactsOf(r);
      if (!list) {
        __retryInit();
        return;
      }
      __initFailures = 0;
      setContacts(list);
      noteWaitingStrangers();
      Promise.resolve().then(loadPreviews).catch(function () {});
      Promise.resolve().then(syncAllChats).catch(function () {});
      Promise.resolve().then(broadcastPrivacyIfDirty).catch(function () {});
      Promise.resolve().then(flushAllOwed).catch(function () {});
    }).catch(function (e) {
      // Without a session there is nothing to ask again for: the login page.
      if (__errorText(e) === 'не выполнен вход') {
        window.location.href = 'log_wind1.html';
        return;
      }
      __err(e);
      // A page without its contacts has nothing to show: ask again, less often the longer it fails.
      if (!window.__contactsCache) __retryInit();
    });
  },

  loadMessages: function (login) {
    if (window.__loadInFlight) {
      window.__loadPending = login;
      return Promise.resolve();
    }
    window.__loadInFlight = true;
    var openIs = function (l) { return !!currentContact && currentContact.login === l; };
    var stillOpen = function () { return !currentContact || currentContact.login === login; };
    var step = Promise.resolve();
    if (window.__lastRendered !== login) {
      messages = [];
      window.__lastRenderSig = null;
      window.__renderLimit = 60;
      var box = document.getElementById('messageContainer');
      if (box) box.textContent = '';
      step = __invoke('load_messages_cached', { contactLogin: login }).then(function (r) {
        if (r && r.cached === true && openIs(login)) setMessages(r.messages);
      }, function () { /* the full load follows */ }).then(function () {
        window.__lastRendered = login;
      });
    }
    return step.then(function () {
      return __invoke('load_messages', { contactLogin: login });
    }).then(function (r) {
      var controls = r && Array.isArray(r.controls) ? r.controls : [];
      if (!stillOpen()) {
        processControls(controls, login);
        return;
      }
      setMessages(r && Array.isArray(r.messages) ? r.messages : []);
      processControls(controls, login);
      window.__lastRendered = login;
      rebuildPreview(login);
    }).catch(__err).then(function () {
      window.__loadInFlight = false;
      var next = window.__loadPending;
      if (next !== null && next !== undefined) {
        window.__loadPending = null;
        setTimeout(function () { qt.loadMessages(next); }, 250);
      }
    });
  },

  sendMessage: function (login, text) {
    return __invoke('chat_send_message', {
      receiverLogin: login, text: text, replyTo: window.__replyDraft || null,
    }).then(function (r) {
      if (r && r.__sent === true) markSent(r.message_group_id);
      noteQueued(login, r);
      appendMessage(r);
      setPreviewFromMsg(login, r);
      touchContact(login);
      // The composer emptied itself when the send started; what was typed since stays.
      var input = document.getElementById('messageInput');
      if (input && input.value === '') input.style.height = 'auto';
      window.__replyDraft = null;
      hideReplyBar();
      updateComposerButtons();
    }).catch(function (e) { showToast('E2EE: ' + __errorText(e), true); });
  },

  downloadFile: function (fileId, fileInfoJson, sender) {
    return __invoke('download_file', { fileId: fileId, fileInfoJson: fileInfoJson, sender: sender || null }).then(function (r) {
      if (r && r.message) showToast(String(r.message));
    }).catch(__err);
  },

  sendVoice: function (login, audioB64, durationMs, waveform) {
    if (peerRestrict(login, 'g')) {
      showToast('Пользователь запретил голосовые', true);
      return Promise.resolve();
    }
    return __invoke('send_voice', {
      receiverLogin: login, audioB64: audioB64, durationMs: durationMs,
      waveformJson: JSON.stringify(Array.isArray(waveform) ? waveform : []),
    }).then(function (r) {
      noteQueued(login, r);
      appendMessage(r);
      if (r && r.__sent === true) markSent(r.message_group_id);
    }).catch(function (e) { showToast('ГС: ' + __errorText(e), true); });
  },

  addContact: function (login) {
    return __invoke('add_contact', { login: login }).then(function (r) {
      if (__contactsOf(r)) setContacts(__contactsOf(r));
      showToast('Контакт добавлен!');
    }).catch(__err);
  },

  deleteChat: function (login) {
    // A stranger's chat is only a row of this page: the server has no contact to remove.
    var step = isStranger(login)
      ? Promise.resolve().then(function () { forgetStranger(login); refreshContacts(); })
      : __invoke('delete_chat', { contactLogin: login });
    return step.then(function (r) {
      if (__contactsOf(r)) setContacts(__contactsOf(r));
      if (currentContact && currentContact.login === login) {
        currentContact = null;
        showWelcomeScreen();
      }
      showToast('Чат удален!');
    }).catch(__err);
  },

  renameContact: function (login, newName) {
    return __invoke('rename_contact', { contactLogin: login, newName: newName }).then(function (r) {
      if (__contactsOf(r)) setContacts(__contactsOf(r));
      if (currentContact && currentContact.login === login) {
        currentContact.display_name = newName;
        var name = document.getElementById('chatName');
        if (name) name.textContent = newName;
      }
      showToast('Контакт переименован!');
    }).catch(__err);
  },

  showSettings: function () {
    window.location.href = 'settings_template.html';
  },

  saveFullscreenImage: function (data, fileName) {
    return __invoke('save_fullscreen_image', { imageData: data, fileName: fileName }).then(function (r) {
      if (r && r.message) showToast(String(r.message));
    }).catch(__err);
  },

  viewSafetyNumber: function (login) {
    return __invoke('view_safety_number', { peerLogin: login }).then(function (r) {
      if (r) showSafetyNumber(r);
      else showToast('Не удалось получить ключ собеседника', true);
    }).catch(__err);
  },

  // `scanCode`: the own scan code the dialog showed, so that the key recorded is the one compared.
  markPeerVerified: function (login, scanCode) {
    var args = { peerLogin: login };
    if (scanCode) args.scanCode = scanCode;
    return __invoke('mark_peer_verified', args).then(function () {
      showToast('Контакт отмечен как проверенный');
      return __invoke('get_peer_trust_state', { peerLogin: login });
    }).then(function (state) {
      __trustFor(login, state);
    }).catch(__err);
  },

  verifyScanCode: function (login, candidate) {
    return __invoke('verify_scan_code', { peerLogin: login, candidate: candidate }).then(function (r) {
      if (r === 'match') {
        showToast('Скан-код совпал, контакт отмечен как проверенный.');
        return __invoke('get_peer_trust_state', { peerLogin: login }).then(function (state) {
          __trustFor(login, state);
        });
      }
      if (r === 'mismatch') showToast('Скан-код не совпадает! Возможна подмена ключа.', true);
      else showToast('Не удалось проверить скан-код.', true);
    }).catch(__err);
  },

  getPeerTrustState: function (login) {
    __invoke('get_peer_trust_state', { peerLogin: login }).then(function (state) {
      __trustFor(login, state);
    }, function () {});
    return '';
  },
};

/* ---------- pulling the open chat ---------- */
function pullNewMessages() {
  if (!currentContact || window.__pullInFlight) return Promise.resolve();
  window.__pullInFlight = true;
  var login = currentContact.login;
  return __invoke('fetch_new_messages', { contactLogin: login }).then(function (r) {
    processControls(r && Array.isArray(r.controls) ? r.controls : [], login);
    var fresh = r && Array.isArray(r.messages) ? r.messages : [];
    if (!fresh.length || !currentContact || currentContact.login !== login) return;
    // A blocked contact's messages are kept by the back end and shown once it is unblocked.
    if (isBlocked(login)) return;
    // A record without a group id is known by its own id.
    var keyOf = function (m) {
      var g = m.message_group_id;
      return g === undefined || g === null || g === '' ? 'id:' + String(m.id) : 'g:' + String(g);
    };
    var known = {};
    messages.forEach(function (m) { known[keyOf(m)] = true; });
    var added = fresh.filter(function (m) {
      var id = keyOf(m);
      if (known[id]) return false;
      known[id] = true;
      return true;
    });
    if (!added.length) return;
    messages = messages.concat(added);
    setPreviewFromMsg(login, added[added.length - 1]);
    if (document.hidden) {
      var theirs = added.filter(function (m) { return m.sender_login !== currentUser; }).length;
      if (theirs) bumpUnread(login, theirs);
    }
    touchContact(login);
    forceScroll = true;
    displayMessages(messages);
    checkScroll();
  }).catch(function () {
    if (currentContact) qt.loadMessages(currentContact.login);
  }).then(function () {
    window.__pullInFlight = false;
  });
}

/* ---------- presence ---------- */
var MONTHS_SHORT = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];

function __sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function fmtLastSeen(ms) {
  if (!ms) return 'был(а) недавно';
  var at = new Date(Number(ms));
  var now = new Date(Date.now());
  var two = function (n) { return (n < 10 ? '0' : '') + n; };
  var time = two(at.getHours()) + ':' + two(at.getMinutes());
  if (__sameDay(at, now)) return 'был(а) в ' + time;
  var yesterday = new Date(now.getTime());
  yesterday.setDate(yesterday.getDate() - 1);
  if (__sameDay(at, yesterday)) return 'был(а) вчера в ' + time;
  return 'был(а) ' + at.getDate() + ' ' + MONTHS_SHORT[at.getMonth()] + ' в ' + time;
}

function renderPeerStatus() {
  var el = document.getElementById('chatStatus');
  if (!el || !currentContact) return;
  var rec = currentContact.user_id !== undefined && currentContact.user_id !== null
    ? peerPresence[String(currentContact.user_id)] : null;
  if (!rec) { el.textContent = ''; return; }
  if (rec.status === 'hidden') { el.textContent = 'скрыто'; el.style.color = '#8b8b96'; return; }
  if (rec.status === 'online') { el.textContent = 'в сети'; el.style.color = '#34a853'; return; }
  el.textContent = fmtLastSeen(rec.last_seen_ms);
  el.style.color = '#8b8b96';
}

function updatePeerPresence() {
  var el = document.getElementById('chatStatus');
  if (!currentContact || currentContact.user_id === undefined || currentContact.user_id === null) {
    if (el) el.textContent = '';
    return Promise.resolve();
  }
  var uid = currentContact.user_id;
  return __quiet('get_presence', { peerUserIds: [uid] }).then(function (r) {
    var entry = r && r.presence ? r.presence[String(uid)] : undefined;
    // An offline report still on hold is the hold's to show, or to drop.
    var held = !!__presenceHeld[String(uid)] && entry && entry.status === 'offline';
    if (entry && !held) peerPresence[String(uid)] = entry;
    renderPeerStatus();
  });
}

function __onPresence(ev) {
  var p = ev && ev.payload ? ev.payload : {};
  if (p.user_id === undefined || p.user_id === null) return;
  var uid = String(p.user_id);
  var held = __presenceHeld[uid];
  if (held) { clearTimeout(held.timer); delete __presenceHeld[uid]; }
  var rec = { status: p.status, last_seen_ms: p.last_seen_ms };
  if (p.status === 'offline') {
    // A window closing and another opening is not worth a "был(а)" flicker: wait it out.
    var slot = { record: rec, timer: 0 };
    slot.timer = setTimeout(function () {
      if (__presenceHeld[uid] !== slot) return;
      delete __presenceHeld[uid];
      peerPresence[uid] = slot.record;
      if (currentContact && String(currentContact.user_id) === uid) renderPeerStatus();
    }, PRESENCE_HOLD_MS);
    __presenceHeld[uid] = slot;
  } else {
    peerPresence[uid] = rec;
  }
  if (currentContact && String(currentContact.user_id) === uid) renderPeerStatus();
}

function __setOnline(online) {
  return __quiet('presence_set_status', { online: online });
}

var __heartbeat = null;
function startPresenceHeartbeat() {
  if (__heartbeat) return;
  __heartbeat = setInterval(function () {
    if (!document.hidden) __setOnline(true);
  }, 25000);
}

/* ---------- notifications ---------- */
var __notif = (window.shellBridge && shellBridge.notify) ? shellBridge.notify : null;
var __notifGranted = false;

function notifyNewMessage() {
  if (appFocused && !document.hidden) return;
  if (!__notif || !__notifGranted) return;
  try {
    Promise.resolve(__notif.sendNotification({ title: 'Orvanta', body: 'Новое сообщение' })).catch(function () {});
  } catch (e) { /* no notification, nothing else changes */ }
}

/* ---------- load ---------- */
window.addEventListener('focus', function () { appFocused = true; __setOnline(true); });
window.addEventListener('blur', function () { appFocused = false; __setOnline(false); });

if (__notif) {
  try {
    Promise.resolve(__notif.isPermissionGranted()).then(function (granted) {
      if (granted) return true;
      return Promise.resolve(__notif.requestPermission()).then(function (a) { return a === 'granted'; });
    }).then(function (granted) { __notifGranted = !!granted; }, function () {});
    if (typeof __notif.onAction === 'function') {
      __notif.onAction(function () { __invoke('show_main_window', {}).catch(function () {}); });
    }
  } catch (e) { /* the shell offers no notifications */ }
}

__listen('orvanta://new-message', function (ev) {
  var sender = ev && ev.payload ? ev.payload.sender_login : undefined;
  if (!(sender && (MUTED[sender] || isBlocked(sender)))) notifyNewMessage();
  if (sender && sender !== currentUser && !(currentContact && currentContact.login === sender)) {
    backgroundFetch(sender);
  } else {
    pullNewMessages();
  }
});
__listen('orvanta://avatar-updated', function () {
  __quiet('clear_avatar_cache', {}).then(function () { qt.loadUserData(); });
});

// A different account on this page: what the pages stored belongs to the previous one.
(function () {
  var owner = '';
  try { owner = localStorage.getItem('orvanta_acct') || ''; } catch (e) { owner = ''; }
  window.__acctPoll = setInterval(function () {
    if (!currentUser) return;
    clearInterval(window.__acctPoll);
    window.__acctPoll = null;
    try {
      if (owner && owner !== currentUser) {
        var doomed = [];
        for (var i = 0; i < localStorage.length; i++) {
          var k = localStorage.key(i);
          if (k && k.indexOf('orvanta_') === 0) doomed.push(k);
        }
        doomed.forEach(function (k) { localStorage.removeItem(k); });
        window.location.reload();
        return;
      }
      localStorage.setItem('orvanta_acct', currentUser);
    } catch (e) { /* storage unusable: nothing to wipe */ }
  }, 400);
})();

__setOnline(true);
startPresenceHeartbeat();
document.addEventListener('visibilitychange', function () { __setOnline(!document.hidden); });
window.addEventListener('pagehide', function () { __setOnline(false); });
setInterval(function () {
  if (currentContact && currentContact.user_id !== undefined && currentContact.user_id !== null) updatePeerPresence();
}, 20000);

__listen('orvanta://presence', __onPresence);
__listen('orvanta://msg-deleted', function (ev) {
  var id = ev && ev.payload ? ev.payload.message_group_id : undefined;
  if (id) applyDeleteLocal(id);
});
__listen('orvanta://sent', function (ev) {
  var id = ev && ev.payload ? ev.payload.mgid : undefined;
  if (id) markSent(id);
});
__listen('orvanta://chat-cleared', function (ev) {
  var peer = ev && ev.payload ? ev.payload.peer_login : undefined;
  if (peer) clearChatLocalView(peer);
});

// addStyle puts a script's own style sheet into the page once, under `id`.
function addStyle(id, css) {
  if (document.getElementById(id)) return;
  var style = document.createElement('style');
  style.id = id;
  style.textContent = css;
  document.head.appendChild(style);
}
