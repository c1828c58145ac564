// Voice messages (recording and the shared player), the trust badge and the safety-number
// dialog arrive later; the composer's send and microphone buttons and the upload progress
// are here already.

function voiceTogglePlay() {}
function voiceSeekFromBar(e) {}
function voiceCycleSpeed() {}
function voiceStop() {}
function cancelRecording() {}
function stopAndSendRecording() {}
function voiceToggle(fileId, el) {}
function voiceSeekFromMsg(e, el) {}
function relinkVoiceEl() {}

// The send button while there is something to send, else the microphone.
function updateComposerButtons() {
  var input = document.getElementById('messageInput');
  var send = document.getElementById('sendBtn');
  var mic = document.getElementById('micBtn');
  var ready = !!input && input.value.trim() !== '';
  if (send) send.style.display = ready ? '' : 'none';
  if (mic) mic.style.display = ready ? 'none' : '';
}

/* ---------- trust (not here yet) ---------- */
function requestSafetyNumber() {}
function showSafetyNumber(result) {}
function renderTrustBadge(state) {}
function refreshTrustBadge(login) {}

/* ---------- upload progress ---------- */
function showProgress(pct) {
  updateProgress(pct);
}
