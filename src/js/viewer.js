// The fullscreen viewer (later) and the contact dialogs: add, rename, delete, the settings
// button and the contact search.

/* ---------- fullscreen viewer (not here yet) ---------- */
function openFullscreen(img) {}
function closeFullscreen() {}
function downloadFullscreenImage() {}
function fsPrev() {}
function fsNext() {}
function fsTogglePlay() {}

/* ---------- contact dialogs ---------- */
function showAddContactModal() {
  var input = document.getElementById('contactLoginInput');
  if (input) input.value = '';
  openModal('addContactModal');
}

function addContact() {
  var input = document.getElementById('contactLoginInput');
  var login = input ? input.value.trim() : '';
  if (!login) {
    showToast('Введите логин', true);
    return;
  }
  qt.addContact(login);
  closeModal('addContactModal');
}

function deleteChat() {
  if (!currentContact) {
    showToast('Нет выбранного чата', true);
    return;
  }
  var text = document.getElementById('deleteConfirmText');
  if (text) {
    text.textContent = 'Вы уверены, что хотите удалить чат с ' +
      String(currentContact.display_name || currentContact.login) + '?';
  }
  openModal('deleteConfirmModal');
}

function confirmDeleteChat() {
  if (currentContact) qt.deleteChat(currentContact.login);
  closeModal('deleteConfirmModal');
}

function renameContact() {
  if (!currentContact) {
    showToast('Нет выбранного контакта', true);
    return;
  }
  var input = document.getElementById('renameInput');
  if (input) input.value = String(currentContact.display_name || currentContact.username || currentContact.login);
  openModal('renameModal');
}

function confirmRename() {
  var input = document.getElementById('renameInput');
  var name = input ? input.value.trim() : '';
  if (name && currentContact) qt.renameContact(currentContact.login, name);
  closeModal('renameModal');
}

function showSettings() {
  qt.showSettings();
}

(function () {
  var search = document.getElementById('searchInput');
  if (!search) return;
  search.addEventListener('input', function () {
    var needle = search.value.toLowerCase();
    var rows = document.querySelectorAll('.contact-item');
    for (var i = 0; i < rows.length; i++) {
      var name = rows[i].querySelector('.contact-name');
      var hay = name ? name.textContent.toLowerCase() : '';
      rows[i].style.display = hay.indexOf(needle) >= 0 ? 'flex' : 'none';
    }
  });
})();
