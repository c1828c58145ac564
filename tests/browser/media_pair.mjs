// media_pair: two chat pages whose users know each other and have each other's chat open, and
// small in-page helpers the media tests share: a recorder of back-end calls and toasts, and
// files made in the page and handed to the file input as if picked.
import { chatPage } from './chat_page.mjs';

export async function openPair(h, names = ['alice', 'bob']) {
  const a = await chatPage(h, names[0]);
  const b = await chatPage(h, names[1]);
  for (const [me, other] of [[a, b.user], [b, a.user]]) {
    await me.page.evaluate(async (login) => {
      await shellBridge.invoke('add_contact', { login });
      await qt.loadUserData();
    }, other);
    await me.page.waitForSelector(`.contact-item[data-login="${other}"]`, { timeout: 20000 });
  }
  for (const [me, other] of [[a, b.user], [b, a.user]]) await openChat(me, other);
  for (const p of [a, b]) await p.page.evaluate(installSpy);
  return [a, b];
}

export async function openChat(me, other) {
  await me.page.evaluate((l) => selectContact(l), other);
  await me.page.waitForFunction((l) => currentContact && currentContact.login === l &&
                                window.__lastRendered === l && !window.__loadInFlight, other, { timeout: 20000 });
}

// Runs in the page: every back-end call the page makes goes through `__invoke`; the spy keeps
// each command with its arguments (base64 texts as their lengths) and every toast text.
function installSpy() {
  window.__calls = [];
  window.__toasts = [];
  window.__fake = {};
  const real = window.__invoke;
  window.__realInvoke = real;
  window.__invoke = function (cmd, args) {
    const kept = {};
    for (const [k, v] of Object.entries(args || {})) kept[k] = /B64$/.test(k) && typeof v === 'string' ? v.length : v;
    window.__calls.push({ cmd, args: kept });
    if (window.__fake[cmd]) return window.__fake[cmd](args, real);
    return real(cmd, args);
  };
  const toast = document.getElementById('toast');
  new MutationObserver(() => window.__toasts.push(toast.textContent))
    .observe(toast, { childList: true, characterData: true, subtree: true });
  // Files made here: `bytes` of a deterministic pattern, or a small JPEG picture.
  window.__makeFile = async function (wanted) {
    if (wanted.jpeg) {
      const c = document.createElement('canvas');
      c.width = wanted.w || 64;
      c.height = wanted.h || 48;
      const g = c.getContext('2d');
      g.fillStyle = wanted.color || '#3a7';
      g.fillRect(0, 0, c.width, c.height);
      const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.9));
      return new File([blob], wanted.name, { type: 'image/jpeg' });
    }
    const bytes = new Uint8Array(wanted.size);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (wanted.seed || 7) + (i >> 12)) & 255;
    return new File([bytes], wanted.name, { type: wanted.type || '' });
  };
  window.__stage = async function (mode, wanted) {
    const files = [];
    for (const s of wanted) files.push(s instanceof File ? s : await window.__makeFile(s));
    const input = document.getElementById('fileInput');
    const dt = new DataTransfer();
    files.forEach((f) => dt.items.add(f));
    input.setAttribute('data-mode', mode);
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  };
  window.__sha = async function (buf) {
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', buf));
    return Array.from(d, (x) => x.toString(16).padStart(2, '0')).join('');
  };
}

export const calls = (p, cmd) => p.page.evaluate((c) => window.__calls.filter((x) => !c || x.cmd === c), cmd);
