// The chat page's periodic pull, first load and narrow-layout panel toggle; then video and
// round-video playback.

setInterval(function () {
  if (currentContact && !document.hidden) pullNewMessages();
}, 15000);

qt.loadUserData();

function toggleContacts() {
  var left = document.getElementById('leftPanel');
  if (left) left.classList.toggle('show');
}

window.addEventListener('resize', function () {
  isMobile = window.innerWidth <= 768;
  if (!isMobile) {
    var left = document.getElementById('leftPanel');
    if (left) left.classList.remove('show');
  }
});

/* ---------- video (the players arrive later; videos show as file tiles until then) ---------- */
function makeVideoEl(m, inAlbum) { return null; }
function makeCircleEl(m) { return null; }
function stopVideoAutoplay() {}
function closeCircleEnlarged() {}
