// The emoji picker and the inline emoji pictures. Until they arrive, emoji show as the
// system font draws them and the picker button does nothing.
var EMOJI = typeof ORVANTA_EMOJI === 'object' && ORVANTA_EMOJI ? ORVANTA_EMOJI : { groups: [], emoji: [], render: [] };
var EMOJI_RE = null;
var emojiPanelOpen = false;
var emojiActiveGroup = null;

function emojifyNode(node) {}
function toggleEmojiPanel() {}
function buildEmojiPattern() {}
function buildEmojiTabs() {}
function emojiSearch(text) {}
