// chat_pair: helpers for browser tests of two people on the chat page.
//
//   const [alice, bob] = await pair(h, 'alice', 'bob');   // contacts of each other, chats open
//   const seen = watchInvokes(alice.page);                // [{cmd, args}] of every bridge call
//   await toasts(alice.page);                             // start recording toasts
import { chatPage } from './chat_page.mjs';

// befriend adds `other` to `me`'s contacts through the page's own call and opens that chat.
export async function befriend(me, other) {
  await me.page.evaluate((login) => qt.addContact(login), other);
  await me.page.waitForSelector(`.contact-item[data-login="${other}"]`, { timeout: 20000 });
  await me.page.evaluate((login) => selectContact(login), other);
  await me.page.waitForFunction(() => !window.__loadInFlight, null, { timeout: 20000 });
}

export async function pair(h, a, b, options = {}) {
  const one = await chatPage(h, a, options);
  const two = await chatPage(h, b, options);
  await befriend(one, b);
  await befriend(two, a);
  return [one, two];
}

// watchInvokes records every command the page sends to its host and lets it through.
export async function watchInvokes(page) {
  const seen = [];
  await page.route('**/__shell/invoke', (route) => {
    try { seen.push(JSON.parse(route.request().postData() || '{}')); } catch { /* not ours */ }
    return route.continue();
  });
  return seen;
}

// toasts starts recording every toast of the page in window.__toasts as {text, error}.
export async function toasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const real = showToast;
    window.showToast = function (text, isError) {
      window.__toasts.push({ text: String(text), error: !!isError });
      return real(text, isError);
    };
  });
}
