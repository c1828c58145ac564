// Calls, and the periodic flush of the outbox.

// Sends what earlier sends left waiting; the "orvanta://sent" events it causes mark them.
function flushOutbox() {
  return __quiet('flush_outbox', {});
}
flushOutbox();
setInterval(flushOutbox, 20000);
window.addEventListener('online', flushOutbox);
