'use strict';
// Calls into the application. Every binding answers a promise of text; a
// binding that is missing, throws or rejects yields null so that each screen
// can keep what it shows.
// A name the application does not provide is never ignored in silence: the
// log gets one line per name, and a command the user gave also a toast.
const READS = /State$|^go(Conflicts|Speed|Ping|PingAll|LoadAll|ListApps|CheckUpdate|ConnState|Servers|HasToken|GetSub|SubsList|RefreshSubs|SubInfo|RefreshSession|SplitGet|JsError)$/;
const missingSeen = new Set();
function missingBinding(name) {
  if (!missingSeen.has(name)) {
    missingSeen.add(name);
    const log = window.goJsError;
    if (typeof log === 'function' && name !== 'goJsError') {
      try { Promise.resolve(log('нет функции приложения: ' + name)).catch(() => {}); } catch (e) { /* nothing more to tell */ }
    }
  }
  if (!READS.test(name) && typeof toast === 'function') {
    toast('Эта функция недоступна в этой версии приложения (' + name + ')', 'var(--bad)');
  }
}
function bindingOf(name) {
  let f;
  try { f = window[name]; } catch (e) { f = null; }
  if (typeof f !== 'function') { missingBinding(name); return null; }
  return f;
}
function go(name, ...args) {
  const f = bindingOf(name);
  if (!f) return Promise.resolve(null);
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
