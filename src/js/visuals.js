// Links, the chat look, in-chat search and the chat list's mute and block actions. Until they
// arrive the menu items do nothing.
function toggleMuteCurrent() {}
function blockCurrent() {}
