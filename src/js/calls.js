// Calls, and the periodic flush of the outbox.

// Sends what earlier sends left waiting; the "orvanta://sent" events it causes mark them.
function flushOutbox() {
  return __quiet('flush_outbox', {});
}
flushOutbox();
setInterval(flushOutbox, 20000);
window.addEventListener('online', flushOutbox);

/* ---------- calls ---------- */
// One-to-one calls over a peer connection; the two pages negotiate through "call" control
// messages (complete descriptions after gathering, no trickled candidates). At most one call.

var call = null;
var callTick = null;
var CALL_DESKTOP = !(navigator.maxTouchPoints > 0);
// The STUN servers are the shell's setting; the shell hands them over with its bridge.
var CALL_ICE = {
  iceServers: ((window.shellBridge && Array.isArray(shellBridge.callIceServers)) ? shellBridge.callIceServers : [])
    .map(function (u) { return { urls: String(u) }; })
};
var CALL_CONNECT_MS = 30000;
var CALL_ICE_WAIT_MS = 2500;
var CALL_LOSS_MS = 8000;
var CALL_CALLEE_LOSS_MS = 15000;
var CALL_RESTART_CHECK_MS = 10000;

function callNewId() {
  var s = '';
  while (s.length < 6) s += Math.random().toString(36).slice(2);
  return 'cl_' + Date.now() + '_' + s.slice(0, 6);
}

function callSend(peer, signal) {
  try {
    return Promise.resolve(shellBridge.invoke('send_control', { receiverLogin: peer, ctrl: { type: 'call', call: signal } }))
      .catch(function () { return null; });
  } catch (e) {
    return Promise.resolve(null);
  }
}

function setCallAudioMode(speaker, active) {
  try {
    Promise.resolve(shellBridge.invoke('set_call_audio_mode', { speaker: !!speaker, active: active === undefined ? true : !!active }))
      .catch(function () {});
  } catch (e) { /* the notice is optional */ }
}

function __stopStream(s) {
  if (!s) return;
  try { s.getTracks().forEach(function (t) { t.stop(); }); } catch (e) { /* already gone */ }
}

function iceWait(pc) {
  return new Promise(function (resolve) {
    if (pc.iceGatheringState === 'complete') { resolve(); return; }
    var done = false;
    var finish = function () {
      if (done) return;
      done = true;
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    };
    var check = function () { if (pc.iceGatheringState === 'complete') finish(); };
    var timer = setTimeout(finish, CALL_ICE_WAIT_MS);
    pc.addEventListener('icegatheringstatechange', check);
  });
}

function callGetMedia(withVideo, facing) {
  var c = { audio: true, video: false };
  if (withVideo) c.video = { facingMode: facing || 'user', width: { ideal: 640 }, height: { ideal: 480 } };
  if (!navigator.mediaDevices) return Promise.reject(new Error('no media devices'));
  return navigator.mediaDevices.getUserMedia(c);
}

function __callCamera(video) {
  if (!navigator.mediaDevices) return Promise.reject(new Error('no media devices'));
  return navigator.mediaDevices.getUserMedia({ video: video, audio: false });
}

// A step that awaited something goes on only while its call is still the current one; media
// that arrive for an ended call are stopped at once.
function __callAlive(c) { return !!c && call === c; }

/* ---------- ringing ---------- */
var __ring = null;

function ringStart(outgoing) {
  ringStop();
  var Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx) return;
  var ctx;
  try { ctx = new Ctx(); } catch (e) { return; }
  var freq = outgoing ? 440 : 523;
  var beep = function () {
    try {
      var t = ctx.currentTime;
      var osc = ctx.createOscillator();
      var gain = ctx.createGain();
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(0.12, t + 0.05);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.5);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(t);
      osc.stop(t + 0.55);
    } catch (e) { /* no sound, no harm */ }
  };
  beep();
  __ring = { ctx: ctx, timer: setInterval(beep, 1600) };
}

function ringStop() {
  if (!__ring) return;
  clearInterval(__ring.timer);
  try { __ring.ctx.close(); } catch (e) { /* closed already */ }
  __ring = null;
}

/* ---------- the call screen ---------- */
var CALL_ICONS = {
  mic: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0014 0"/><path d="M12 18v3"/></svg>',
  micOff: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0014 0"/><path d="M12 18v3"/><path d="M4 4l16 16"/></svg>',
  speaker: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M4 9h4l5-4v14l-5-4H4z"/><path d="M16.5 8.5a5 5 0 010 7M19 6a8.5 8.5 0 010 12"/></svg>',
  video: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="6" width="13" height="12" rx="2"/><path d="M16 10l5-3v10l-5-3"/></svg>',
  flip: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M4 8h3l2-3h6l2 3h3v11H4z"/><path d="M9 13a3 3 0 015-2.2M15 13a3 3 0 01-5 2.2"/></svg>',
  hang: '<svg viewBox="0 0 24 24" fill="currentColor"><path d="M12 9c-3.2 0-6.2.8-8.6 2.3-.6.4-.9 1.1-.7 1.8l.6 2c.2.7.9 1.1 1.6 1l3-.6c.6-.1 1-.6 1.1-1.2l.2-1.6c1.8-.5 3.8-.5 5.6 0l.2 1.6c.1.6.5 1.1 1.1 1.2l3 .6c.7.1 1.4-.3 1.6-1l.6-2c.2-.7-.1-1.4-.7-1.8C18.2 9.8 15.2 9 12 9z"/></svg>',
  accept: '<svg viewBox="0 0 24 24" fill="currentColor"><path d="M6.6 10.8a15.1 15.1 0 006.6 6.6l2.2-2.2c.3-.3.7-.4 1-.2 1.1.4 2.3.6 3.6.6.6 0 1 .4 1 1V20c0 .6-.4 1-1 1A17 17 0 013 4c0-.6.4-1 1-1h3.5c.6 0 1 .4 1 1 0 1.3.2 2.5.6 3.6.1.3 0 .7-.2 1z"/></svg>'
};

var CALL_CSS =
  '#callOverlay{display:none;position:fixed;inset:0;background:#0b0b12;z-index:10095;color:#fff;overflow:hidden}' +
  '#callOverlay.active{display:block}' +
  '#callRemoteVid{position:absolute;inset:0;width:100%;height:100%;object-fit:cover;display:none;background:#000}' +
  '#callLocalVid{position:absolute;display:none;object-fit:cover;background:#000}' +
  '#callLocalVid.full{inset:0;width:100%;height:100%}' +
  '#callLocalVid.pip{right:16px;bottom:120px;width:98px;height:140px;border-radius:12px;z-index:2}' +
  '#callLocalVid.mirror{transform:scaleX(-1)}' +
  '.call-center{position:absolute;left:0;right:0;top:50%;transform:translateY(-60%);text-align:center;z-index:3}' +
  '#callOverlay.remote-video .call-center{top:24px;transform:none}' +
  '#callOverlay.remote-video #callAvatar,#callOverlay.local-only #callAvatar{display:none}' +
  '#callAvatar{width:118px;height:118px;border-radius:50%;object-fit:cover;display:block;margin:0 auto 14px;background:#333}' +
  '#callName{font-size:22px;font-weight:600;text-shadow:0 1px 4px rgba(0,0,0,.6)}' +
  '#callStatus{font-size:14px;opacity:.85;margin-top:6px;text-shadow:0 1px 4px rgba(0,0,0,.6)}' +
  '.call-row{position:absolute;left:0;right:0;bottom:32px;display:flex;justify-content:center;gap:16px;z-index:3}' +
  '#callIncoming{gap:70px}' +
  '.call-btn{width:62px;height:62px;border-radius:50%;border:none;background:rgba(255,255,255,.16);color:#fff;' +
  'display:flex;align-items:center;justify-content:center;cursor:pointer;padding:0}' +
  '.call-btn svg{width:26px;height:26px}' +
  '.call-btn.on{background:#fff;color:#14141c}' +
  '#cbHang,#cbDecline{background:#e0243a;color:#fff}' +
  '#cbAccept{background:#22c55e;color:#fff}' +
  '.hdr-call-btn{background:none;border:none;cursor:pointer;color:#8a93a8;padding:6px;display:flex;align-items:center}' +
  '.hdr-call-btn svg{width:22px;height:22px}';

function __callBtn(id, icon, title, onClick) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'call-btn';
  b.id = id;
  b.title = title;
  b.innerHTML = CALL_ICONS[icon];
  b.addEventListener('click', onClick);
  return b;
}

function ensureCallUI() {
  var ovl = document.getElementById('callOverlay');
  if (ovl) return ovl;
  addStyle('callStyle', CALL_CSS);
  ovl = document.createElement('div');
  ovl.id = 'callOverlay';
  var remote = document.createElement('video');
  remote.id = 'callRemoteVid';
  remote.autoplay = true;
  remote.playsInline = true;
  var local = document.createElement('video');
  local.id = 'callLocalVid';
  local.autoplay = true;
  local.playsInline = true;
  local.muted = true;
  var center = document.createElement('div');
  center.className = 'call-center';
  var av = document.createElement('img');
  av.id = 'callAvatar';
  av.alt = '';
  var name = document.createElement('div');
  name.id = 'callName';
  var status = document.createElement('div');
  status.id = 'callStatus';
  center.appendChild(av);
  center.appendChild(name);
  center.appendChild(status);
  var btns = document.createElement('div');
  btns.className = 'call-row';
  btns.id = 'callBtns';
  btns.appendChild(__callBtn('cbSpeaker', 'speaker', 'Громкая связь', toggleCallSpeaker));
  btns.appendChild(__callBtn('cbVideo', 'video', 'Камера', toggleCallVideo));
  btns.appendChild(__callBtn('cbFlip', 'flip', 'Сменить камеру', flipCallCam));
  btns.appendChild(__callBtn('cbMic', 'mic', 'Микрофон', toggleCallMic));
  btns.appendChild(__callBtn('cbHang', 'hang', 'Завершить', function () { hangupCall(true); }));
  var inc = document.createElement('div');
  inc.className = 'call-row';
  inc.id = 'callIncoming';
  inc.appendChild(__callBtn('cbAccept', 'accept', 'Принять', acceptCall));
  inc.appendChild(__callBtn('cbDecline', 'hang', 'Отклонить', declineCall));
  ovl.appendChild(remote);
  ovl.appendChild(local);
  ovl.appendChild(center);
  ovl.appendChild(btns);
  ovl.appendChild(inc);
  document.body.appendChild(ovl);
  return ovl;
}

function callOvl(show, incoming) {
  var ovl = ensureCallUI();
  ovl.classList.toggle('active', !!show);
  document.getElementById('callBtns').style.display = show && !incoming ? 'flex' : 'none';
  document.getElementById('callIncoming').style.display = show && incoming ? 'flex' : 'none';
  if (show && call) {
    document.getElementById('callAvatar').src = avatarForLogin(call.peer);
    document.getElementById('callName').textContent = nameForLogin(call.peer);
  }
}

function __callStatus(text) {
  ensureCallUI();
  document.getElementById('callStatus').textContent = text;
}

function __liveVideo(stream) {
  if (!stream) return false;
  return stream.getVideoTracks().some(function (t) { return t.readyState === 'live' && t.enabled !== false && !t.muted; });
}

function __pad2(n) { return (n < 10 ? '0' : '') + n; }

// Layout and buttons follow the live tracks of the two streams.
function __callRefresh() {
  var c = call;
  if (!c) return;
  ensureCallUI();
  c.remoteHasVideo = __liveVideo(c.remote);
  c.localHasVideo = __liveVideo(c.local);
  var ovl = document.getElementById('callOverlay');
  var remote = document.getElementById('callRemoteVid');
  var local = document.getElementById('callLocalVid');
  if (c.remote && remote.srcObject !== c.remote) remote.srcObject = c.remote;
  remote.style.display = c.remoteHasVideo ? 'block' : 'none';
  if (c.localHasVideo && c.phase !== 'incoming') {
    if (local.srcObject !== c.local) local.srcObject = c.local;
    local.style.display = 'block';
    local.className = (c.remoteHasVideo ? 'pip' : 'full') + (c.facing === 'user' ? ' mirror' : '');
  } else if (c.phase !== 'incoming') {
    local.style.display = 'none';
  }
  ovl.classList.toggle('remote-video', c.remoteHasVideo);
  ovl.classList.toggle('local-only', !c.remoteHasVideo && c.localHasVideo);
  var audioCall = c.mode === 'audio';
  document.getElementById('cbSpeaker').style.display = audioCall && !CALL_DESKTOP ? 'flex' : 'none';
  document.getElementById('cbVideo').style.display = audioCall ? 'flex' : 'none';
  document.getElementById('cbFlip').style.display = !CALL_DESKTOP && c.localHasVideo ? 'flex' : 'none';
  document.getElementById('cbSpeaker').classList.toggle('on', c.speakerOn);
  document.getElementById('cbVideo').classList.toggle('on', c.localHasVideo);
  var mic = document.getElementById('cbMic');
  mic.classList.toggle('on', !c.micOn);
  mic.innerHTML = c.micOn ? CALL_ICONS.mic : CALL_ICONS.micOff;
  if (c.phase === 'connected' && c.startTs) {
    var sec = Math.floor((Date.now() - c.startTs) / 1000);
    __callStatus(Math.floor(sec / 60) + ':' + __pad2(sec % 60));
  }
}

/* ---------- the state machine ---------- */
function __newCall(id, peer, mode, role, phase) {
  return {
    id: id, peer: peer, mode: mode, role: role, phase: phase, pc: null, local: null, remote: null,
    micOn: true, speakerOn: false, facing: 'user', localHasVideo: false, remoteHasVideo: false,
    pendingOffer: null, connTimer: null, discTimer: null, restartTimer: null, restarts: 0,
    recovering: false, startTs: 0, answerSent: false, preview: null
  };
}

function __connectTimer(c) {
  clearTimeout(c.connTimer);
  c.connTimer = setTimeout(function () {
    if (!__callAlive(c) || c.phase === 'connected') return;
    showToast('Не удалось соединиться', true);
    hangupCall(true);
  }, CALL_CONNECT_MS);
}

function __makePc(c) {
  var pc = new RTCPeerConnection(CALL_ICE);
  c.pc = pc;
  c.remote = new MediaStream();
  pc.ontrack = function (ev) {
    if (!__callAlive(c)) return;
    var tracks = ev.streams && ev.streams[0] ? ev.streams[0].getTracks() : [ev.track];
    tracks.forEach(function (t) {
      if (c.remote.getTracks().indexOf(t) < 0) c.remote.addTrack(t);
      t.onended = function () { __callRefresh(); };
      t.onunmute = function () { __callRefresh(); };
      t.onmute = function () { __callRefresh(); };
    });
    callOnConnected(c, 'track');
    __callRefresh();
  };
  pc.oniceconnectionstatechange = function () { __onCallState(c, pc.iceConnectionState); };
  pc.onconnectionstatechange = function () {
    var s = pc.connectionState;
    if (s === 'connected' || s === 'failed' || s === 'disconnected') __onCallState(c, s);
  };
  return pc;
}

function callOnConnected(c, why) {
  if (!__callAlive(c) || c.phase === 'connected') return;
  if (c.role === 'callee' && !c.answerSent) return;
  clearTimeout(c.connTimer);
  c.connTimer = null;
  c.phase = 'connected';
  c.startTs = Date.now();
  ringStop();
  setCallAudioMode(c.speakerOn, true);
  clearInterval(callTick);
  callTick = setInterval(__callRefresh, 500);
  __callRefresh();
}

function __iceOk(c) {
  var s = c.pc ? c.pc.iceConnectionState : '';
  return s === 'connected' || s === 'completed';
}

function __onCallState(c, state) {
  if (!__callAlive(c)) return;
  if (state === 'connected' || state === 'completed') {
    clearTimeout(c.discTimer);
    c.discTimer = null;
    c.restarts = 0;
    c.recovering = false;
    callOnConnected(c, 'state');
  } else if (state === 'disconnected') {
    if (c.discTimer) return;
    c.discTimer = setTimeout(function () {
      c.discTimer = null;
      if (__callAlive(c) && !__iceOk(c)) __callRecover(c);
    }, CALL_LOSS_MS);
  } else if (state === 'failed') {
    __callRecover(c);
  }
}

function __callLost() {
  showToast('Соединение потеряно', true);
  endCall();
}

function __callRecover(c) {
  if (!__callAlive(c)) return;
  if (c.role === 'callee') {
    clearTimeout(c.discTimer);
    c.discTimer = setTimeout(function () {
      c.discTimer = null;
      if (__callAlive(c) && !__iceOk(c)) __callLost();
    }, CALL_CALLEE_LOSS_MS);
    return;
  }
  if (c.recovering) return;
  if (c.restarts >= 1) { __callLost(); return; }
  c.restarts++;
  c.recovering = true;
  showToast('Восстановление соединения…');
  var pc = c.pc;
  pc.createOffer({ iceRestart: true }).then(function (offer) {
    if (!__callAlive(c)) return null;
    return pc.setLocalDescription(offer).then(function () { return iceWait(pc); }).then(function () {
      if (!__callAlive(c)) return;
      callSend(c.peer, { kind: 'reneg-offer', callId: c.id, sdp: pc.localDescription.sdp });
    });
  }).catch(function () {});
  clearTimeout(c.restartTimer);
  c.restartTimer = setTimeout(function () {
    c.restartTimer = null;
    if (!__callAlive(c)) return;
    c.recovering = false;
    var s = pc.iceConnectionState;
    if (s !== 'connected' && s !== 'completed' && s !== 'checking') __callLost();
  }, CALL_RESTART_CHECK_MS);
}

function startCall(peer, mode) {
  if (call) { showToast('Уже идёт звонок', true); return; }
  if (!peer) return;
  mode = mode === 'video' ? 'video' : 'audio';
  var c = __newCall(callNewId(), peer, mode, 'caller', 'calling');
  c.localHasVideo = mode === 'video';
  call = c;
  stopPlayers();
  callOvl(true, false);
  __callStatus(mode === 'video' ? 'Видеовызов…' : 'Вызов…');
  __callRefresh();
  ringStart(true);
  callGetMedia(mode === 'video', c.facing).then(function (stream) {
    if (!__callAlive(c)) { __stopStream(stream); return; }
    c.local = stream;
    __callRefresh();
    var pc;
    try {
      pc = __makePc(c);
      stream.getTracks().forEach(function (t) { pc.addTrack(t, stream); });
    } catch (e) {
      showToast('Ошибка вызова', true);
      endCall();
      return;
    }
    pc.createOffer().then(function (offer) {
      if (!__callAlive(c)) return null;
      return pc.setLocalDescription(offer).then(function () { return iceWait(pc); }).then(function () {
        if (!__callAlive(c)) return;
        callSend(c.peer, { kind: 'offer', callId: c.id, mode: mode, sdp: pc.localDescription.sdp });
        __connectTimer(c);
      });
    }).catch(function () {
      if (!__callAlive(c)) return;
      showToast('Ошибка вызова', true);
      endCall();
    });
  }, function () {
    if (!__callAlive(c)) return;
    showToast('Нет доступа к камере/микрофону', true);
    endCall();
  });
}
window.startCall = startCall;

function __showIncoming(c, sender) {
  stopPlayers();
  callOvl(true, true);
  __callStatus(c.mode === 'video' ? 'Входящий видеозвонок' : 'Входящий звонок');
  ringStart(false);
  if (c.mode === 'video' && navigator.mediaDevices) {
    navigator.mediaDevices.getUserMedia({ video: { facingMode: 'user' }, audio: false }).then(function (s) {
      if (!__callAlive(c) || c.phase !== 'incoming') { __stopStream(s); return; }
      c.preview = s;
      var local = document.getElementById('callLocalVid');
      local.srcObject = s;
      local.className = 'full mirror';
      local.style.display = 'block';
    }, function () {});
  }
  if ((!appFocused || document.hidden) && __notif && __notifGranted) {
    try {
      Promise.resolve(__notif.sendNotification({
        title: c.mode === 'video' ? 'Входящий видеозвонок' : 'Входящий звонок', body: nameForLogin(sender)
      })).catch(function () {});
    } catch (e) { /* no notification */ }
  }
}

window.__handleCallControl = function (sender, signal) {
  if (!signal || typeof signal !== 'object' || !signal.kind) return;
  if (typeof sender !== 'string' || !sender || sender === currentUser) return;
  var kind = String(signal.kind);
  var id = typeof signal.callId === 'string' ? signal.callId : '';
  if (!id) return;
  ensureCallUI();
  if (kind === 'offer') {
    if (call && call.id !== id) { callSend(sender, { kind: 'busy', callId: id }); return; }
    if (call) return;
    if (typeof signal.sdp !== 'string') return;
    var c = __newCall(id, sender, signal.mode === 'video' ? 'video' : 'audio', 'callee', 'incoming');
    c.pendingOffer = { sdp: signal.sdp };
    call = c;
    __callRefresh();
    __showIncoming(c, sender);
    return;
  }
  // Everything else belongs to the current call and comes only from its peer.
  var cur = call;
  if (!cur || cur.id !== id || cur.peer !== sender) return;
  var pc = cur.pc;
  if (kind === 'answer') {
    if (cur.role !== 'caller' || !pc || typeof signal.sdp !== 'string') return;
    pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp }).catch(function () {});
    if (cur.phase !== 'connected') __callStatus('Соединение…');
    ringStop();
  } else if (kind === 'reject') {
    showToast('Звонок отклонён');
    endCall();
  } else if (kind === 'busy') {
    showToast('Абонент занят', true);
    endCall();
  } else if (kind === 'hangup') {
    endCall();
  } else if (kind === 'reneg-offer') {
    if (!pc || typeof signal.sdp !== 'string') return;
    pc.setRemoteDescription({ type: 'offer', sdp: signal.sdp })
      .then(function () { return pc.createAnswer(); })
      .then(function (a) { return pc.setLocalDescription(a); })
      .then(function () { return iceWait(pc); })
      .then(function () {
        if (!__callAlive(cur)) return;
        callSend(cur.peer, { kind: 'reneg-answer', callId: cur.id, sdp: pc.localDescription.sdp });
        __callRefresh();
      }).catch(function () {});
  } else if (kind === 'reneg-answer') {
    if (!pc || typeof signal.sdp !== 'string') return;
    pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp }).then(__callRefresh, function () {});
  } else if (kind === 'video-on') {
    if (cur.mode === 'audio' && !__liveVideo(cur.local)) {
      showToast(nameForLogin(sender) + ' включил(а) видео — нажмите камеру, чтобы включить своё');
    }
  }
};

function acceptCall() {
  var c = call;
  if (!c || c.phase !== 'incoming' || !c.pendingOffer) return;
  ringStop();
  callOvl(true, false);
  __callStatus('Соединение…');
  c.phase = 'accepting';
  callGetMedia(c.mode === 'video', c.facing).then(function (stream) {
    if (!__callAlive(c)) { __stopStream(stream); return; }
    __stopStream(c.preview);
    c.preview = null;
    c.local = stream;
    c.localHasVideo = c.mode === 'video';
    var pc;
    try {
      pc = __makePc(c);
      stream.getTracks().forEach(function (t) { pc.addTrack(t, stream); });
    } catch (e) {
      showToast('Ошибка соединения', true);
      hangupCall(true);
      return;
    }
    __callRefresh();
    pc.setRemoteDescription({ type: 'offer', sdp: c.pendingOffer.sdp })
      .then(function () { return pc.createAnswer(); })
      .then(function (a) { return pc.setLocalDescription(a); })
      .then(function () { return iceWait(pc); })
      .then(function () {
        if (!__callAlive(c)) return;
        callSend(c.peer, { kind: 'answer', callId: c.id, sdp: pc.localDescription.sdp });
        c.answerSent = true;
        c.phase = 'connecting';
        __connectTimer(c);
        var s = pc.iceConnectionState;
        // Tracks came with the offer already; only a connection that is up counts here.
        if (s === 'connected' || s === 'completed' || pc.connectionState === 'connected') {
          callOnConnected(c, 'answered');
        }
      }).catch(function () {
        if (!__callAlive(c)) return;
        showToast('Ошибка соединения', true);
        hangupCall(true);
      });
  }, function () {
    if (!__callAlive(c)) return;
    showToast('Нет доступа к камере/микрофону', true);
    declineCall();
  });
}

function declineCall() {
  if (!call) return;
  callSend(call.peer, { kind: 'reject', callId: call.id });
  endCall();
}

function hangupCall(signal) {
  if (!call) return;
  if (signal !== false) callSend(call.peer, { kind: 'hangup', callId: call.id });
  endCall();
}

function endCall() {
  var c = call;
  ringStop();
  clearInterval(callTick);
  callTick = null;
  if (!c) { callOvl(false); return; }
  clearTimeout(c.connTimer);
  clearTimeout(c.discTimer);
  clearTimeout(c.restartTimer);
  setCallAudioMode(false, false);
  if (c.pc) { try { c.pc.close(); } catch (e) { /* closed */ } }
  __stopStream(c.local);
  __stopStream(c.preview);
  call = null;
  var ovl = document.getElementById('callOverlay');
  if (ovl) {
    callOvl(false);
    ['callRemoteVid', 'callLocalVid'].forEach(function (vid) {
      var v = document.getElementById(vid);
      v.srcObject = null;
      v.style.display = 'none';
    });
    ovl.classList.remove('remote-video', 'local-only');
  }
}

function toggleCallMic() {
  if (!call) return;
  call.micOn = !call.micOn;
  if (call.local) call.local.getAudioTracks().forEach(function (t) { t.enabled = call.micOn; });
  __callRefresh();
}

function toggleCallSpeaker() {
  if (!call) return;
  call.speakerOn = !call.speakerOn;
  setCallAudioMode(call.speakerOn, true);
  __callRefresh();
}

function __callRenegotiate(c) {
  var pc = c.pc;
  return pc.createOffer().then(function (o) { return pc.setLocalDescription(o); })
    .then(function () { return iceWait(pc); })
    .then(function () {
      if (!__callAlive(c)) return;
      callSend(c.peer, { kind: 'reneg-offer', callId: c.id, sdp: pc.localDescription.sdp });
    });
}

function toggleCallVideo() {
  var c = call;
  if (!c || !c.pc || c.mode !== 'audio' || !c.local) return;
  if (!__liveVideo(c.local)) {
    __callCamera({ facingMode: c.facing, width: { ideal: 640 }, height: { ideal: 480 } })
      .then(function (s) {
        if (!__callAlive(c)) { __stopStream(s); return null; }
        var track = s.getVideoTracks()[0];
        c.local.addTrack(track);
        c.pc.addTrack(track, c.local);
        __callRefresh();
        return __callRenegotiate(c).then(function () {
          if (!__callAlive(c)) return;
          callSend(c.peer, { kind: 'video-on', callId: c.id });
          showToast('Видео включено');
        }, function () {});
      }, function () { showToast('Нет доступа к камере', true); });
    return;
  }
  c.pc.getSenders().forEach(function (sender) {
    if (sender.track && sender.track.kind === 'video') {
      sender.track.stop();
      try { c.pc.removeTrack(sender); } catch (e) { /* gone */ }
    }
  });
  c.local.getVideoTracks().forEach(function (t) { t.stop(); c.local.removeTrack(t); });
  __callRefresh();
  __callRenegotiate(c).catch(function () {});
}

function flipCallCam() {
  var c = call;
  if (!c || !c.pc || !c.local) return;
  var sender = c.pc.getSenders().filter(function (s) { return s.track && s.track.kind === 'video'; })[0];
  if (!sender) return;
  c.facing = c.facing === 'user' ? 'environment' : 'user';
  var old = sender.track;
  old.stop();
  var cam = typeof getCamVideo === 'function' ? getCamVideo(c.facing)
    : __callCamera({ facingMode: c.facing });
  Promise.resolve(cam).then(function (s) {
    if (!__callAlive(c)) { __stopStream(s); return null; }
    var track = s.getVideoTracks()[0];
    c.local.removeTrack(old);
    c.local.addTrack(track);
    return sender.replaceTrack(track).then(__callRefresh);
  }).catch(function () { showToast('Не удалось сменить камеру', true); });
}

/* ---------- header buttons ---------- */
function __addCallHeaderButtons(triesLeft) {
  if (document.getElementById('hdrCallAudio')) return;
  var menuBtn = document.querySelector('.chat-header .chat-menu');
  if (!menuBtn || !menuBtn.parentNode) {
    if (triesLeft > 0) setTimeout(function () { __addCallHeaderButtons(triesLeft - 1); }, 800);
    return;
  }
  ensureCallUI();
  [['hdrCallAudio', 'Звонок', 'accept', 'audio'], ['hdrCallVideo', 'Видеозвонок', 'video', 'video']].forEach(function (d) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'hdr-call-btn';
    b.id = d[0];
    b.title = d[1];
    b.innerHTML = CALL_ICONS[d[2]];
    b.addEventListener('click', function () { if (currentContact) startCall(currentContact.login, d[3]); });
    menuBtn.parentNode.insertBefore(b, menuBtn);
  });
}
__addCallHeaderButtons(6);
