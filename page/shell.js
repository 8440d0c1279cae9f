'use strict';
const PAGE_VER = '__VER__';
const ROOT = document.documentElement;
const $ = id => document.getElementById(id);

// Page state shared by every screen; reset only by reload or sign-out.
let SRV = { countries: [], test: [], version: '' };
let SUB = '';
let MAPTAB = true;     // the map entry of the sidebar is shown
let SEC = 'vpn';       // section on screen

const SECTIONS = ['vpn', 'test', 'logs', 'split', 'map', 'settings'];

function shown(id) { const el = $(id); return !!el && !el.classList.contains('hide'); }
function show(id) { const el = $(id); if (el) el.classList.remove('hide'); }
function hide(id) { const el = $(id); if (el) el.classList.add('hide'); }

// ---- message line
let toastTimer = 0;
function toast(text, colour) {
  const el = $('toast');
  $('toastTx').textContent = text == null ? '' : String(text);
  el.style.borderColor = colour || 'var(--bd)';
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), 3500);
}

// ---- log view
const LOG_MAX = 200000, LOG_KEEP = 150000;
let logScrollQueued = false;
function obLog(line) {
  const el = $('logv');
  let t = el.firstChild;
  if (!t) t = el.appendChild(document.createTextNode(''));
  t.appendData((line == null ? '' : String(line)) + '\n');
  if (t.length > LOG_MAX) {
    // Cut at a line start so that only whole lines of the last LOG_KEEP characters stay.
    const nl = t.data.indexOf('\n', t.length - LOG_KEEP - 1);
    t.deleteData(0, nl < 0 ? t.length : nl + 1);
  }
  if (!logScrollQueued && SEC === 'logs') {
    logScrollQueued = true;
    requestAnimationFrame(() => { logScrollQueued = false; logToEnd(); });
  }
}
function logToEnd() { const el = $('logv'); el.scrollTop = el.scrollHeight; }

// ---- navigation
function nav(sec) {
  if (sec === 'diag') sec = 'test';
  if (sec === 'map' && !MAPTAB) sec = 'vpn';
  if (!SECTIONS.includes(sec)) return;
  SEC = sec;
  let el = null;
  for (const s of document.querySelectorAll('#secs > .sec')) {
    const on = s.dataset.sec === sec;
    s.classList.toggle('hide', !on);
    if (on) el = s;
  }
  const mark = sec === 'test' ? 'settings' : sec;
  for (const b of document.querySelectorAll('#side .nb')) b.classList.toggle('active', b.dataset.nav === mark);
  if (sec === 'logs') logToEnd();
  else if (sec === 'split') enterSplit();
  else if (sec === 'map') enterMap();
  else if (sec === 'settings') enterSettings();
  // The character engine scrambles the section title on this event.
  document.dispatchEvent(new CustomEvent('ob:nav', { detail: { sec, el } }));
}

// Hides or shows the map entry; a map on screen gives way to the servers.
function setMapTab(on) {
  MAPTAB = !!on;
  $('navMap').classList.toggle('hide', !MAPTAB);
  if (!MAPTAB && SEC === 'map') nav('vpn');
}

// ---- activity tracking: polls marked idle-skipped rest while "off"
function idle() { return ROOT.dataset.anim === 'off'; }
function setAnim(on) {
  const v = on ? 'on' : 'off';
  if (ROOT.dataset.anim !== v) ROOT.dataset.anim = v;
}
let activityOn = false;
// A page nobody has touched for this long stops drawing: without focus it
// rests altogether (without a window manager no blur ever comes); with focus
// only its pictures and cursors hold still ("data-quiet") while its polls go
// on, as a focused window left alone would otherwise keep a software renderer
// drawing frames all day.
const QUIET_MS = 90000;
let lastInput = 0, quietTimer = 0;
function setQuiet(on) {
  const v = on ? 'on' : 'off';
  if (ROOT.dataset.quiet !== v) ROOT.dataset.quiet = v;
}
function quietCheck() {
  quietTimer = 0;
  if (idle()) return;
  const left = lastInput + QUIET_MS - Date.now();
  if (left > 0) quietTimer = setTimeout(quietCheck, left);
  else if (document.hasFocus()) setQuiet(true);
  else setAnim(false);
}
function wake() {
  lastInput = Date.now();
  setQuiet(false);
  setAnim(true);
  if (!quietTimer) quietTimer = setTimeout(quietCheck, QUIET_MS);
}
function trackActivity() {
  if (activityOn) return;
  activityOn = true;
  document.addEventListener('visibilitychange', () => { if (document.hidden) setAnim(false); else wake(); });
  window.addEventListener('blur', () => setAnim(false));
  window.addEventListener('focus', wake);
  for (const ev of ['pointermove', 'pointerdown', 'keydown', 'wheel'])
    window.addEventListener(ev, wake, { capture: true, passive: true });
  // A window shown without focus (no window manager gives it any) rests
  // until it is touched, like one that lost its focus.
  if (document.hidden || !document.hasFocus()) setAnim(false);
  else wake();
}

// ---- the title bar's cursor blinks at its own rate, and holds still while idle
function blinkCursors() {
  const still = idle() || ROOT.dataset.quiet === 'on' || ROOT.dataset.fx === 'off' || matchMedia('(prefers-reduced-motion: reduce)').matches;
  for (const el of document.querySelectorAll('.cursor')) el.classList.toggle('blink', !still && !el.classList.contains('blink'));
}

// ---- periodic work: one set of timers however often boot runs
let TIMERS = [];
// No control of its own: when absent it was named in the log at boot.
function checkUpdate() { if (has('goCheckUpdate')) go('goCheckUpdate'); }
function every(ms, fn) { TIMERS.push(setInterval(fn, ms)); }
function startPolls() {
  for (const t of TIMERS) clearInterval(t);
  TIMERS = [];
  every(60000, () => { if (!idle()) go('goLoadAll'); });
  every(5000, () => reconcile(false));
  pollConflicts();
  every(10000, () => { if (!idle()) pollConflicts(); });
  go('goPingAll');
  every(300000, () => go('goPingAll'));
  // The check itself ran as the first step of boot.
  every(1800000, checkUpdate);
}
function pollConflicts() {
  return go('goConflicts').then(t => { if (t != null) showConflicts(parseJSON(t, {})); });
}

// ---- boot: again after every sign-in or session confirmation; a newer run
// makes an older one stop at its next step.
let BOOTS = 0;
async function boot() {
  const run = ++BOOTS;
  checkUpdate();
  const sub = await go('goGetSub');
  if (run !== BOOTS) return;
  SUB = typeof sub === 'string' ? sub : '';
  if (!SUB.trim()) {
    const tok = await go('goHasToken');
    if (run !== BOOTS) return;
    if (tok === 'wait') { waitForKeyStore(run); return; }
    if (tok === '1') { go('goRefreshSession'); return; }
    showLogin();
    return;
  }
  hide('nosub');
  hide('login');
  const cat = await go('goServers');
  if (run !== BOOTS) return;
  if (cat != null) SRV = catalogue(parseJSON(cat, {}));
  drawList();
  drawTests();
  if (SRV.countries.length && !keptSelection()) selectCountry(0);
  $('setVer').textContent = 'Orbelline ' + (SRV.version || PAGE_VER);
  go('goSubInfo');
  go('goRefreshSession');
  go('goLoadAll');
  startPolls();
  loadSettings();
  trackActivity();
}

// The account is stored sealed and the desktop's key store has not answered
// yet (a keyring still locked after an automatic login). The sign-in screen is
// not the answer: the boot waits a bounded time, then says why it cannot go
// on, and keeps looking, less often, until the store answers or a newer boot
// (a sign-in) takes over.
const STORE_WAIT_MS = 30000, STORE_POLL_MS = 1000, STORE_LATE_POLL_MS = 5000;
function waitForKeyStore(run) {
  showLogin();
  loginMsg('Открываю сохранённый вход — жду хранилище ключей системы…');
  const since = Date.now();
  let late = false;
  const look = async () => {
    if (run !== BOOTS) return;
    const tok = await go('goHasToken');
    if (run !== BOOTS) return;
    if (tok !== 'wait') { loginMsg(''); boot(); return; }
    if (!late && Date.now() - since >= STORE_WAIT_MS) {
      late = true;
      loginMsg('Хранилище ключей системы не отвечает, сохранённый вход пока не открыть. ' +
        'Разблокируйте связку ключей — приложение продолжит само — или войдите заново.', true);
    }
    setTimeout(look, late ? STORE_LATE_POLL_MS : STORE_POLL_MS);
  };
  setTimeout(look, STORE_POLL_MS);
}

function catalogue(o) {
  return {
    countries: Array.isArray(o.countries) ? o.countries : [],
    test: Array.isArray(o.test) ? o.test : [],
    version: typeof o.version === 'string' ? o.version : '',
  };
}

function showLogin() { hide('nosub'); show('login'); }

// ---- frame wiring
function wireShell() {
  $('drag').addEventListener('mousedown', e => { if (e.button === 0) go('goDrag'); });
  $('wMin').addEventListener('click', () => go('goMin'));
  $('wMax').addEventListener('click', () => go('goMax'));
  $('wClose').addEventListener('click', () => go('goClose'));
  for (const b of document.querySelectorAll('[data-nav]'))
    b.addEventListener('click', () => nav(b.dataset.nav));
}

function start() {
  wireShell();
  keptRestore();
  guardBoot([...Object.values(SWITCHES).map(s => s[0]), 'goCheckUpdate']);
  // Also on the sign-in screen: its cursors and scenes rest when nobody is there.
  trackActivity();
  setInterval(blinkCursors, 500);
  if (window.OBA && typeof OBA.init === 'function') {
    try { OBA.init(); } catch (e) { go('goJsError', 'OBA.init: ' + (e && e.message)); }
  }
  boot();
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
