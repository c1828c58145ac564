// The shell's half of the page bridge. It runs in a world of its own (not the page's), beside
// the web channel's script, so the channel's transport never meets the page's own globals (the
// chat page has a global `qt` of its own). The page's half (bridge.js) talks to it through DOM
// events on the document carrying JSON texts.
if (location.protocol !== 'app:' || !window.qt || !window.qt.webChannelTransport) return;

var shell = null;  // the channel's object, once the channel is up
var queue = [];    // calls made before that

function post(kind, data) {
  document.dispatchEvent(new CustomEvent('__orvanta_bridge_' + kind, { detail: JSON.stringify(data) }));
}

function run(call) {
  var method = shell[call.method];
  if (typeof method !== 'function' || !/^(invoke|openWindow|openExternal)$/.test(call.method)) {
    post('reply', { id: call.id, ok: false, text: JSON.stringify('unknown bridge call') });
    return;
  }
  method.apply(shell, [call.id].concat(call.args));
}

document.addEventListener('__orvanta_bridge_call', function (e) {
  var call;
  try { call = JSON.parse(e.detail); } catch (err) { return; }
  if (!call || typeof call.id !== 'string' || !Array.isArray(call.args)) return;
  if (shell) run(call); else queue.push(call);
});

// The web channel numbers its calls from 0 in every page load, and the shell answers a call on
// whatever document the window holds by then: a call made as the last page left (from its
// unload handlers) is answered in this one. So every call goes out with this load's key in its
// id, and an answer whose id is not one of this load's open calls is dropped.
var transport = window.qt.webChannelTransport;
var loadKey = (function () {
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
})();
var channel = null;

var keyed = {
  onmessage: null,
  // The channel's messages are JSON texts; a call's ends in its number: ..."id":7}.
  send: function (text) {
    text = String(text);
    var at = text.lastIndexOf('"id":');
    var tail = at < 0 ? '' : text.slice(at);
    var m = /^"id":(-?\d+)\}$/.exec(tail);
    transport.send(m ? text.slice(0, at) + '"id":' + JSON.stringify(loadKey + ':' + m[1]) + '}' : text);
  }
};

transport.onmessage = function (message) {
  var data = message.data;
  if (typeof data === 'string') {
    try { data = JSON.parse(data); } catch (err) { return; }
  }
  if (!data || typeof data !== 'object') return;
  if (data.type === QWebChannelMessageTypes.response) {
    var id = typeof data.id === 'string' && data.id.indexOf(loadKey + ':') === 0
      ? Number(data.id.slice(loadKey.length + 1)) : NaN;
    if (!channel || !Object.prototype.hasOwnProperty.call(channel.execCallbacks, id)) return;
    data.id = id;
  }
  if (keyed.onmessage) keyed.onmessage({ data: data });
};

channel = new QWebChannel(keyed, function (ready) {
  shell = ready.objects.shellBridge;
  shell.reply.connect(function (id, ok, text) { post('reply', { id: id, ok: ok, text: text }); });
  shell.event.connect(function (name, text) { post('event', { name: name, text: text }); });
  var waiting = queue;
  queue = [];
  waiting.forEach(run);
});
