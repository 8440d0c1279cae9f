'use strict';
// While the window is hidden to the tray the application lets the web view go
// and makes it again at the next show. The application's own state lives
// outside the page; what only the page knows (the screen, the selection, the
// command it waits for, the log it shows) is handed over here and taken back
// before the first paint.

const KEEP_VERSION = 1;

// The page's state as one JSON text; the host asks for it just before it
// releases the view.
function orbKeep() {
  const st = $('cpStatus');
  return JSON.stringify({
    v: KEEP_VERSION,
    sec: SEC,
    login: shown('login'),
    nosub: shown('nosub'),
    srv: SRV,
    sel: { selC, selI, autoSel, moreWays, mode },
    conn: { conn, connI, connC, connMode, lastExit, recovering, stalled },
    cmd: { REQ, busyReq, opStart, connecting, cancelAsked, cmdAuto, status: st.textContent, colour: st.style.color },
    pings: PINGS,
    loads: LOADS,
    search: $('search').value,
    log: $('logv').textContent,
    code: $('lgCode').value,
    lgMsg: $('lgMsg').textContent,
    ns: ['nsBal', 'nsAcc', 'nsNeed', 'nsStatus'].map(id => $(id).textContent),
    // Missing bindings were logged once already; the next page does not log them again.
    missing: [...missingSeen],
    absent: [...absentSeen],
  });
}

const KEPT = (() => {
  const k = window.ORB_KEPT;
  return k && typeof k === 'object' && k.v === KEEP_VERSION ? k : null;
})();

const isInt = v => Number.isInteger(v);
const isStr = v => typeof v === 'string';

// Runs once, before boot: the screen as it was, drawn from the kept values.
function keptRestore() {
  if (!KEPT) return;
  try {
    const k = KEPT;
    if (k.srv && typeof k.srv === 'object') SRV = catalogue(k.srv);
    if (Array.isArray(k.pings)) PINGS = k.pings;
    if (Array.isArray(k.loads)) LOADS = k.loads;
    if (isStr(k.search)) $('search').value = k.search;
    if (isStr(k.log)) $('logv').textContent = k.log;
    if (Array.isArray(k.missing)) k.missing.filter(isStr).forEach(n => missingSeen.add(n));
    if (Array.isArray(k.absent)) k.absent.filter(isStr).forEach(n => absentSeen.add(n));
    if (isStr(k.code)) $('lgCode').value = k.code;
    if (isStr(k.lgMsg)) $('lgMsg').textContent = k.lgMsg;
    if (Array.isArray(k.ns)) ['nsBal', 'nsAcc', 'nsNeed', 'nsStatus'].forEach((id, i) => { if (isStr(k.ns[i])) $(id).textContent = k.ns[i]; });
    const c = k.conn || {};
    conn = !!c.conn;
    connI = isInt(c.connI) ? c.connI : -1;
    connC = isInt(c.connC) ? c.connC : -1;
    connMode = isStr(c.connMode) ? c.connMode : '';
    lastExit = isStr(c.lastExit) ? c.lastExit : '';
    recovering = !!c.recovering;
    stalled = !!c.stalled;
    const s = k.sel || {};
    if (s.mode === 'tun' || s.mode === 'proxy') setMode(s.mode);
    if (isInt(s.selC) && s.selC >= 0 && s.selC < countries().length) {
      selectCountry(s.selC);
      selI = isInt(s.selI) ? s.selI : selI;
      autoSel = !!s.autoSel;
      moreWays = !!s.moreWays;
    }
    const m = k.cmd || {};
    REQ = isInt(m.REQ) ? m.REQ : 0;
    busyReq = isInt(m.busyReq) ? m.busyReq : 0;
    opStart = Number(m.opStart) || 0;
    connecting = !!m.connecting;
    cancelAsked = !!m.cancelAsked;
    cmdAuto = !!m.cmdAuto;
    drawList();
    paint();
    if (busyReq) {
      $('power').classList.add('busy');
      if (isStr(m.status)) setStatus(m.status, isStr(m.colour) ? m.colour : '');
    }
    if (conn) startSpeed();
    if (!k.login) hide('login');
    if (k.nosub) show('nosub');
    if (isStr(k.sec) && k.sec !== SEC) nav(k.sec);
    else if (SEC === 'logs') logToEnd();
  } catch (e) {
    go('goJsError', 'keep: ' + (e && e.message));
  }
}

// The first boot keeps a kept selection that the new catalogue still has,
// instead of selecting the first country.
let keptSelUsed = false;
function keptSelection() {
  if (!KEPT || keptSelUsed) return false;
  keptSelUsed = true;
  if (selC < 0 || selC >= countries().length) return false;
  paint();
  return true;
}
