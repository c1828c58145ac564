// Helpers both the chat page and the settings page load.

// copyToClipboard puts text on the clipboard, through a hidden text field where the clipboard
// interface is missing or refuses; it settles once the text is there (or nothing more can be tried).
function copyToClipboard(text) {
  var viaField = function () {
    var ta = document.createElement('textarea');
    ta.value = text;
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
    ta.remove();
  };
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(viaField);
    }
  } catch (e) { /* fall through */ }
  viaField();
  return Promise.resolve();
}

// __decodeImage decodes a picture file (or blob) into an image element.
function __decodeImage(file) {
  return new Promise(function (resolve, reject) {
    var url = URL.createObjectURL(file);
    var img = new Image();
    img.onload = function () { URL.revokeObjectURL(url); resolve(img); };
    img.onerror = function () { URL.revokeObjectURL(url); reject(new Error('decode')); };
    img.src = url;
  });
}
