// Chat page start-up, after every other script has loaded.

// The start-up calls wait for this point: their answers use functions of every script.
function __pageStart() {
  showWelcomeScreen();
  initEmoji();
  qt.loadUserData();
  __quiet('start_events', {});
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', __pageStart);
else __pageStart();

(function () {
  var picker = document.getElementById('storyFileInput');
  if (picker) {
    picker.addEventListener('change', function () {
      if (picker.files && picker.files.length) openStoryEditor(Array.prototype.slice.call(picker.files));
      picker.value = '';
    });
  }
})();

loadStories();
setInterval(loadStories, 25000);
window.addEventListener('focus', loadStories);

(function () {
  var open = false;
  try {
    open = localStorage.getItem('openMyStories') === '1';
    if (open) localStorage.removeItem('openMyStories');
  } catch (e) { open = false; }
  if (open) setTimeout(openMyStories, 500);
})();

updateComposerButtons();
