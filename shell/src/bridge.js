// The page side of the shell: the global shellBridge and the link hook. Calls go as DOM events
// to the shell's half (channel.js), which runs in a world of its own with the web channel.
if (location.protocol !== 'app:') return;

var pending = {};          // call id -> {resolve, reject}
var nextId = 0;
var listeners = {};        // event name -> {id: handler}
var nextListener = 0;

// The shell's channel outlives the page: an answer to a call of an earlier load of this window
// may still arrive. Every id carries this load's random key, and only its own ids resolve.
var loadKey = (function () {
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
})();

function call(method, args) {
  return new Promise(function (resolve, reject) {
    var id = loadKey + ':' + (++nextId);
    pending[id] = { resolve: resolve, reject: reject };
    document.dispatchEvent(new CustomEvent('__orvanta_bridge_call', {
      detail: JSON.stringify({ id: id, method: method, args: args })
    }));
  });
}

function parse(text, fallback) {
  try { return JSON.parse(text); } catch (e) { return fallback; }
}

document.addEventListener('__orvanta_bridge_reply', function (e) {
  var m = parse(e.detail, null);
  if (!m || typeof m.id !== 'string' || m.id.indexOf(loadKey + ':') !== 0) return;
  if (!Object.prototype.hasOwnProperty.call(pending, m.id)) return;
  var p = pending[m.id];
  delete pending[m.id];
  var value = parse(m.text, m.text);
  if (m.ok) p.resolve(value); else p.reject(value);
});

document.addEventListener('__orvanta_bridge_event', function (e) {
  var m = parse(e.detail, null);
  if (!m || !listeners[m.name]) return;
  var payload = parse(m.text, null);
  var set = listeners[m.name];
  Object.keys(set).forEach(function (k) {
    try { set[k]({ event: m.name, payload: payload }); } catch (err) { console.error(err); }
  });
});

var actionHandlers = [];

function notify(title, options) {
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  var n = new Notification(String(title), options || {});
  n.onclick = function () {
    actionHandlers.forEach(function (h) { try { h({ title: title, options: options }); } catch (e) {} });
  };
}
notify.isPermissionGranted = function () {
  return Promise.resolve(typeof Notification !== 'undefined' && Notification.permission === 'granted');
};
notify.requestPermission = function () {
  if (typeof Notification === 'undefined') return Promise.resolve('denied');
  return Notification.requestPermission();
};
notify.sendNotification = function (o) {
  if (typeof o === 'string') return notify(o, {});
  o = o || {};
  notify(o.title || '', { body: o.body || '', icon: o.icon, tag: o.tag });
};
notify.onAction = function (handler) { actionHandlers.push(handler); };

var bridge = {
  invoke: function (cmd, args) {
    return call('invoke', [String(cmd), JSON.stringify(args === undefined ? {} : args)]);
  },
  listen: function (event, handler) {
    var name = String(event);
    var id = ++nextListener;
    (listeners[name] = listeners[name] || {})[id] = handler;
    return Promise.resolve(function unlisten() {
      if (listeners[name]) delete listeners[name][id];
    });
  },
  assetUrl: function (path) {
    return 'asset://localhost/' + encodeURIComponent(String(path));
  },
  openWindow: function (url, options) {
    return call('openWindow', [String(url), JSON.stringify(options || {})]);
  },
  openExternal: function (url) {
    return call('openExternal', [String(url)]);
  },
  notify: notify,
  // The STUN servers for calls, a setting of the shell.
  callIceServers: Object.freeze(Array.isArray(callIce) ? callIce.slice() : [])
};
Object.freeze(bridge);
Object.defineProperty(window, 'shellBridge', { value: bridge, writable: false, configurable: false });

// The link hook: a plain left click not cancelled by the page, on a link meant for a new
// window (target "_blank", or Ctrl/Shift held), goes to the system's handler.
window.addEventListener('click', function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
  if (!a) return;
  if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  var url;
  try { url = new URL(a.href, location.href); } catch (err) { return; }
  if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
  e.preventDefault();
  bridge.openExternal(url.href).catch(function () {});
}, false);
