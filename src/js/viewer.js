// The fullscreen viewer. Until it arrives, pictures do not open full screen.

/* ---------- fullscreen viewer (not here yet) ---------- */
function openFullscreen(img) {}
function closeFullscreen() {}
function downloadFullscreenImage() {}
function fsPrev() {}
function fsNext() {}
function fsTogglePlay() {}
