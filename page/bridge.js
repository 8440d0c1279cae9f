'use strict';
// Calls into the application. Every binding answers a promise of text; a
// binding that is missing, throws or rejects yields null so that each screen
// can keep what it shows.
function go(name, ...args) {
  let f;
  try { f = window[name]; } catch (e) { f = null; }
  if (typeof f !== 'function') return Promise.resolve(null);
  let p;
  try { p = f(...args); } catch (e) { return Promise.resolve(null); }
  return Promise.resolve(p).then(
    v => (v == null ? '' : (typeof v === 'object' ? v : String(v))),
    () => null);
}

// A reply that is not JSON counts as empty; hosts that hand over an already
// parsed value are accepted as they are.
function parseJSON(v, empty) {
  if (v != null && typeof v === 'object') return v;
  if (typeof v !== 'string' || v === '') return empty;
  try {
    const o = JSON.parse(v);
    return o != null && typeof o === 'object' ? o : empty;
  } catch (e) { return empty; }
}

// Script faults go to the application's log, never to the screen.
window.onerror = function (message, source, line, column) {
  go('goJsError', String(message) + ' @' + line + ':' + column);
  return false;
};
window.addEventListener('unhandledrejection', e => {
  const r = e.reason;
  go('goJsError', 'promise: ' + ((r && r.message) || r));
});
