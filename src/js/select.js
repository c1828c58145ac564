// Selection, reply, edit, delete, forward and pins. Until those arrive the chat page has no
// selection, drafts or pins; these keep the calls of the other scripts harmless.
var __pinIdx = 0;
var __pinCollapsed = false;
var selectMode = false;
window.__editDraft = null;

function exitSelect() { selectMode = false; }
function updateSelUI() {}
function renderPinBar() {}
function renderPinEvents() {}
function hideReplyBar() {
  var bar = document.getElementById('replyBar');
  if (bar) bar.classList.remove('show');
}
function commitEdit(text) { window.__editDraft = null; }
function clearChatLocalView(peer) {}
function openClearChat() {}
