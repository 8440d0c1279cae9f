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

// Controls and the bindings they act through. At boot the page looks which
// bindings the host provides; a control whose binding is absent is shown
// disabled with the reason instead of failing when pressed.
const GUARDED = [
  ['#wMin', ['goMin']], ['#wMax', ['goMax']], ['#wClose', ['goClose']],
  ['#autoBtn', ['goAutoConnect']], ['#power', ['goConnect', 'goDisconnect']], ['#pingBtn', ['goPing']],
  ['#accLogout, #nsLogout', ['goLogout']], ['#subsSel', ['goPickSub']], ['#botOpen', ['goOpenURL']],
  ['#nsTg, #nsSite', ['goOpenTopup']], ['#nsCheck', ['goRefreshSession']],
  ['#lgTg', ['goTgLogin']], ['#lgGoogle, #lgDiscord', ['goOauthLogin']], ['#lgCodeBtn, #lgCode', ['goLogin']],
  ['#sw-killSwitch', ['goKillSwitch']], ['#sw-killVpn', ['goKillVpn']], ['#sw-zapret', ['goZapretPause']],
  ['#sw-roblox', ['goRobloxGuard']], ['#sw-discord', ['goDiscordSet']],
  ['#sw-beta', ['goBeta']], ['#updBtn, #updGo', ['goUpdate']],
  ['#sw-autoSwitch', ['goSetAutoSwitch']], ['#sw-perf', ['goSetPerf']], ['#sw-mapTab', ['goSetMapTab']], ['#sw-frag', ['goSetFrag']],
  ['#testRun', ['goTest']], ['#testBody .tcard', ['goTestOne']],
  ['#splitBody .spmode, #splitBody .sptile, #spClear, #spAdd, #spManualIn', ['goSplitSave']], ['#spReload', ['goListApps']],
];
const ABSENT_REASON = 'Недоступно в этой версии приложения';
const absentSeen = new Set();  // absent bindings already logged in this run
let guardWatch = null;

function has(name) {
  try { return typeof window[name] === 'function'; } catch (e) { return false; }
}

function guardControls() {
  for (const [sel, names] of GUARDED) {
    const absent = names.filter(n => !has(n));
    if (!absent.length) continue;
    for (const c of document.querySelectorAll(sel)) {
      if (c.dataset.absent) continue;
      c.dataset.absent = absent.join(' ');
      c.disabled = true;
      c.setAttribute('aria-disabled', 'true');
      c.classList.add('absent');
      // A switch's box is hidden: its label carries the reason.
      const at = c.closest('label') || c;
      at.title = ABSENT_REASON;
      at.classList.add('absent');
    }
  }
}

// Runs once per page before boot; reads is the bindings the page only reads
// from, skipped while absent. Controls drawn later are guarded as they appear.
function guardBoot(reads) {
  const names = new Set(reads);
  for (const [, ns] of GUARDED) ns.forEach(n => names.add(n));
  const absent = [...names].filter(n => !has(n));
  const fresh = absent.filter(n => !absentSeen.has(n));
  fresh.forEach(n => absentSeen.add(n));
  if (fresh.length && has('goJsError')) {
    try { Promise.resolve(window.goJsError('нет функций приложения, их элементы отключены: ' + fresh.join(', '))).catch(() => {}); } catch (e) { /* nothing more to tell */ }
  }
  if (!absent.some(n => GUARDED.some(([, ns]) => ns.includes(n)))) return;
  guardControls();
  guardWatch = new MutationObserver(guardControls);
  guardWatch.observe(document.body, { childList: true, subtree: true });
  // Elements that cannot be disabled (cards) do nothing but say why.
  document.addEventListener('click', e => {
    const c = e.target && e.target.closest && e.target.closest('[data-absent]');
    if (!c) return;
    e.stopPropagation();
    e.preventDefault();
    if (typeof toast === 'function') toast(ABSENT_REASON, 'var(--dim)');
  }, true);
}
