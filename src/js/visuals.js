// Links in messages, the chat look from the appearance settings, and the search in the open chat.

/* ---------- links ---------- */
// Web links go to the link window or the system browser, mail and phone links to the system's
// handler; every other scheme (javascript:, file:, data:, ...) is refused.
function openLinkExternal(url) {
  var u = String(url === undefined || url === null ? '' : url).trim();
  var m = /^([a-z][a-z0-9+.-]*):/i.exec(u);
  var scheme = m ? m[1].toLowerCase() : '';
  var external = function () {
    return Promise.resolve().then(function () { return shellBridge.openExternal(u); });
  };
  var failed = function () { showToast('Не удалось открыть ссылку', true); };
  var refuse = function () {
    showToast('Ссылка не открыта: недопустимый адрес', true);
    return Promise.resolve();
  };
  if (['http', 'https', 'mailto', 'tel'].indexOf(scheme) < 0) return refuse();
  try { u = new URL(u).href; } catch (e) { return refuse(); }
  if (scheme === 'mailto' || scheme === 'tel') return external().catch(failed);
  var internal = __lsGet('orvanta_links_internal') === '1';
  var inWindow = internal
    ? Promise.resolve().then(function () {
      return shellBridge.openWindow(u, { label: 'browser_' + Date.now(), title: 'Orvanta', width: 900, height: 700 });
    })
    : Promise.reject(new Error('not internal'));
  return inWindow.catch(external).catch(failed);
}

document.addEventListener('click', function (e) {
  var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
  if (!a || !a.closest('.message-text, .msg-caption')) return;
  e.preventDefault();
  e.stopPropagation();
  openLinkExternal(a.getAttribute('href'));
}, true);

/* ---------- chat look ---------- */
window.__applyChatVisuals = function () {
  var theme = __lsGet('orvanta_theme') === 'dark' ? 'dark' : 'light';
  document.documentElement.setAttribute('data-theme', theme);
  var rules = [];
  var font = parseFloat(__lsGet('orvanta_chat_font') || '');
  if (font > 0) rules.push('#messageContainer .message{font-size:' + font + 'px}');
  var r = parseFloat(__lsGet('orvanta_bubble_r') || '');
  if (r >= 0 && isFinite(r)) {
    var inner = r - 4 > 2 ? r - 4 : r;
    rules.push('#messageContainer .message{border-radius:' + r + 'px}');
    rules.push('#messageContainer .message .message-text,#messageContainer .message .msg-caption,' +
      '#messageContainer .message .album-grid,#messageContainer .message video,' +
      '#messageContainer .message .message-image{border-radius:' + inner + 'px}');
  }
  var bg = __lsGet('orvanta_chat_bg') || '';
  if (/^data:image\/[a-z0-9.+-]+;base64,[A-Za-z0-9+/=]+$/i.test(bg)) {
    var dark = theme === 'dark';
    rules.push('#rightPanel{background-image:url("' + bg + '");background-size:cover;background-position:center;background-attachment:local}');
    rules.push('#messageContainer{background:transparent !important}');
    rules.push('#rightPanel .input-area{background:' + (dark ? 'rgba(22,26,34,.60)' : 'rgba(255,255,255,.60)') +
      ';-webkit-backdrop-filter:blur(14px);backdrop-filter:blur(14px)}');
    rules.push('#rightPanel .chat-header{background:' + (dark ? 'rgba(22,26,34,.55)' : 'rgba(255,255,255,.55)') +
      ';-webkit-backdrop-filter:blur(14px);backdrop-filter:blur(14px)}');
  }
  var ga = __lsGet('orvanta_grad_a') || '';
  var gb = __lsGet('orvanta_grad_b') || '';
  var colour = /^#[0-9a-f]{3,8}$|^rgba?\([0-9.,\s%]+\)$/i;
  if (colour.test(ga) && colour.test(gb)) {
    rules.push('#messageContainer .message-sent{background:linear-gradient(135deg,' + ga + ',' + gb + ')}');
  }
  var style = document.getElementById('vcStyle');
  if (!style) {
    style = document.createElement('style');
    style.id = 'vcStyle';
    document.head.appendChild(style);
  }
  style.textContent = rules.join('\n');
};

/* ---------- search in the open chat ---------- */
var __search = { hits: [], at: -1, timer: 0 };

window.__toggleChatSearch = function (on) {
  var bar = document.getElementById('chatSearchBar');
  if (!bar) return;
  var show = on === undefined ? !bar.classList.contains('show') : !!on;
  bar.classList.toggle('show', show);
  if (show) {
    setTimeout(function () {
      var input = document.getElementById('csInput');
      if (input) input.focus();
    }, 50);
  } else {
    __search.hits = [];
    __search.at = -1;
    var count = document.getElementById('csCount');
    if (count) count.textContent = '';
  }
};

function __searchCount() {
  var count = document.getElementById('csCount');
  if (count) count.textContent = __search.hits.length ? (__search.at + 1) + '/' + __search.hits.length : '';
}

function __searchRecompute() {
  var input = document.getElementById('csInput');
  var q = input ? String(input.value).toLowerCase() : '';
  __search.hits = [];
  if (q.length) {
    messages.forEach(function (m) {
      var text = String(m.decrypted_text || m.message_text || '').toLowerCase();
      if (text.indexOf(q) >= 0 && m.message_group_id !== undefined && m.message_group_id !== null) {
        __search.hits.push(String(m.message_group_id));
      }
    });
  }
  __search.at = __search.hits.length - 1;
  __searchCount();
}

function __searchGo(step) {
  var n = __search.hits.length;
  if (!n) return;
  __search.at = ((__search.at + step) % n + n) % n;
  __searchCount();
  var box = document.getElementById('messageContainer');
  var id = __search.hits[__search.at];
  var el = box ? box.querySelector('[data-mgid="' + cssAttrEscape(id) + '"]') : null;
  if (!el) return;
  el.scrollIntoView({ behavior: 'smooth', block: 'center' });
  el.classList.add('search-hit');
  setTimeout(function () { el.classList.remove('search-hit'); }, 1200);
}

(function () {
  var header = document.querySelector('.chat-header');
  if (header && !document.getElementById('btnChatSearch')) {
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.id = 'btnChatSearch';
    btn.className = 'chat-search-btn';
    btn.title = 'Поиск по чату';
    btn.innerHTML = '<svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"><circle cx="11" cy="11" r="7"/><path d="M20 20l-3.5-3.5"/></svg>';
    btn.addEventListener('click', function () { window.__toggleChatSearch(true); });
    var before = document.getElementById('hdrCallAudio') || document.getElementById('hdrCallVideo') ||
      header.querySelector('.chat-menu');
    if (before && before.parentNode) before.parentNode.insertBefore(btn, before);
    else header.appendChild(btn);
  }
  var panel = document.getElementById('rightPanel');
  if (panel && !document.getElementById('chatSearchBar')) {
    var bar = document.createElement('div');
    bar.id = 'chatSearchBar';
    bar.className = 'chat-search-bar';
    bar.innerHTML = '<input type="text" id="csInput" placeholder="Поиск…" autocomplete="off" spellcheck="false">' +
      '<span id="csCount"></span>' +
      '<button type="button" id="csPrev">↑</button><button type="button" id="csNext">↓</button>' +
      '<button type="button" id="csClose">×</button>';
    // Inside the header it covers the whole of it, whatever the header's height.
    (header || panel).appendChild(bar);
    var input = bar.querySelector('#csInput');
    input.addEventListener('input', function () {
      if (__search.timer) clearTimeout(__search.timer);
      __search.timer = setTimeout(function () { __search.timer = 0; __searchRecompute(); }, 250);
    });
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); __searchGo(1); }
      if (e.key === 'Escape') window.__toggleChatSearch(false);
    });
    bar.querySelector('#csPrev').addEventListener('click', function () { __searchGo(-1); });
    bar.querySelector('#csNext').addEventListener('click', function () { __searchGo(1); });
    bar.querySelector('#csClose').addEventListener('click', function () { window.__toggleChatSearch(false); });
  }
  var css = [
    '.chat-search-btn{width:40px;height:40px;border-radius:50%;border:none;background:transparent;color:#667eea;cursor:pointer;display:flex;align-items:center;justify-content:center;flex-shrink:0}',
    '.chat-search-bar{display:none;position:absolute;top:0;left:0;right:0;bottom:0;z-index:80;align-items:center;gap:6px;padding:10px 14px;background:#fff;border-bottom:1px solid #ececf2}',
    '.chat-search-bar.show{display:flex}',
    '.chat-search-bar input{flex:1;min-width:0;border:none;outline:none;font-size:15px;background:transparent}',
    '#csCount{font-size:12px;color:#8b8b96}',
    '.chat-search-bar button{border:none;background:transparent;color:#667eea;font-size:18px;cursor:pointer;width:32px;height:32px}',
    '.search-hit{outline:2px solid #667eea;outline-offset:2px}',
    '.message-text a,.msg-caption a{color:#4da3ff;text-decoration:underline;word-break:break-all}',
  ].join('\n');
  addStyle('visualsStyle', css);
  window.__applyChatVisuals();
})();
