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

new QWebChannel(window.qt.webChannelTransport, function (channel) {
  shell = channel.objects.shellBridge;
  shell.reply.connect(function (id, ok, text) { post('reply', { id: id, ok: ok, text: text }); });
  shell.event.connect(function (name, text) { post('event', { name: name, text: text }); });
  var waiting = queue;
  queue = [];
  waiting.forEach(run);
});
