'use strict';
// Servers screen: the country list, the connection panel and the command
// discipline. "Подключено" is shown only for a tunnel the application reports
// as up: every answer carries its state, and a poll repairs lost answers.

let selC = -1, selI = -1, autoSel = true, moreWays = false, mode = 'tun';
let conn = false, connI = -1, connC = -1, connMode = '', lastExit = '';
let recovering = false, stalled = false;
let connWarn = '';  // what the application says is wrong with the live tunnel ('' nothing)
let REQ = 0, busyReq = 0;
let opStart = 0, connecting = false, cancelAsked = false, cmdAuto = false, idleSeen = 0;
let LOADS = [], PINGS = [];
let speedTimer = 0;

const DOUBLE_CLICK_MS = 700;
const C_TEAL = '#2bd9a8', C_AMBER = '#ffb020', C_RED = '#ff4d5e', C_WARN = '#e0b34a';

// Small national flags; unknown keys show none.
const FLAG_COLOURS = {
  de: ['h', '#000', '#d00', '#ffce00'], se: ['x', '#006aa7', '#fecc00'], ru: ['h', '#fff', '#0039a6', '#d52b1e'],
  fi: ['x', '#fff', '#003580'], nl: ['h', '#ae1c28', '#fff', '#21468b'], pl: ['h', '#fff', '#dc143c'],
  ro: ['v', '#002b7f', '#fcd116', '#ce1126'], kz: ['h', '#00afca'], tr: ['h', '#e30a17'],
  uk: ['x', '#012169', '#c8102e'], lv: ['h', '#9e3039', '#fff', '#9e3039'], lt: ['h', '#fdb913', '#006a44', '#c1272d'],
  ua: ['h', '#0057b7', '#ffd700'],
};
function flagSvg(kind, cols) {
  let body = '';
  if (kind === 'x') {
    body = '<rect width="30" height="20" fill="' + cols[0] + '"/><rect x="9" width="4" height="20" fill="' + cols[1]
      + '"/><rect y="8" width="30" height="4" fill="' + cols[1] + '"/>';
  } else {
    const n = cols.length;
    cols.forEach((c, k) => {
      body += kind === 'v'
        ? '<rect x="' + (30 * k / n) + '" width="' + (30 / n) + '" height="20" fill="' + c + '"/>'
        : '<rect y="' + (20 * k / n) + '" width="30" height="' + (20 / n) + '" fill="' + c + '"/>';
    });
  }
  return 'data:image/svg+xml;utf8,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 20">' + body + '</svg>');
}
const FLAGS = {};
for (const [k, v] of Object.entries(FLAG_COLOURS)) FLAGS[k] = flagSvg(v[0], v.slice(1));
function flagOf(c) { return (c && FLAGS[String(c.cc || '').toLowerCase()]) || ''; }

// ---- text helpers
function waysWord(n) {
  const a = n % 10, b = n % 100;
  if (a === 1 && b !== 11) return 'способ';
  if (a >= 2 && a <= 4 && !(b >= 10 && b <= 19)) return 'способа';
  return 'способов';
}
function fmtRate(b) {
  b = Number(b) || 0;
  if (b >= 131072) return (b * 8 / 1e6).toFixed(1) + ' Мбит';
  if (b >= 1024) return Math.round(b / 1024) + ' КБ/с';
  return b + ' Б/с';
}
function wayName(p) {
  if (p.kind === 'smart') return ['Умные маршруты', 'через промежуточный узел'];
  if (p.proto === 'reality' || p.proto === 'xhttp_reality') return ['Напрямую', 'Reality'];
  if (p.proto === 'hysteria2') return ['Быстрый', 'Hysteria2 · UDP'];
  if (p.proto === 'trojan') return ['Trojan', 'дополнительный'];
  if (p.proto === 'grpc') return ['gRPC', 'дополнительный'];
  return [p.label || p.proto || '', ''];
}
function isExtra(p) { return !(p.kind === 'smart' || p.proto === 'reality' || p.proto === 'hysteria2'); }
function pingColour(ms) { return ms < 80 ? C_TEAL : ms < 160 ? C_AMBER : C_RED; }
function loadColour(l) { return l < 40 ? C_TEAL : l < 70 ? C_AMBER : C_RED; }

// ---- catalogue lookups
function countries() { return (SRV && SRV.countries) || []; }
function protosOf(ci) { const c = countries()[ci]; return (c && Array.isArray(c.protos)) ? c.protos : []; }
function waysFor(ci, m) { return protosOf(ci).filter(p => p.modes === 'both' || p.modes === m); }
function countryOfVariant(i) { return countries().findIndex(c => (c.protos || []).some(p => p.i === i)); }
function protoOf(i) {
  for (const c of countries()) for (const p of (c.protos || [])) if (p.i === i) return p;
  return null;
}

// ---- country list
function drawList() {
  const box = $('clist');
  if (!box) return;
  const q = ($('search').value || '').trim().toLowerCase();
  box.textContent = '';
  countries().forEach((c, ci) => {
    if (q && !String(c.name || '').toLowerCase().includes(q)) return;
    const here = conn && connC === ci;
    const row = document.createElement('div');
    row.className = 'crow' + (ci === selC ? ' sel' : '') + (here ? ' on' : '');
    row.dataset.ci = ci;
    const img = document.createElement('img');
    img.className = 'cflag'; img.alt = '';
    const f = flagOf(c); if (f) img.src = f;
    const mid = document.createElement('div');
    mid.className = 'cmid';
    const top = document.createElement('div');
    top.className = 'ctop';
    const nm = document.createElement('span');
    nm.className = 'cname'; nm.textContent = c.name || c.key || '';
    top.appendChild(nm);
    if (here) { const b = document.createElement('span'); b.className = 'cbadge'; b.textContent = '● подключено'; top.appendChild(b); }
    const chip = document.createElement('span');
    chip.className = 'chip';
    top.appendChild(chip);
    const n = protosOf(ci).length;
    const sub = document.createElement('div');
    sub.className = 'dim cways'; sub.textContent = n + ' ' + waysWord(n) + ' подключения';
    const bar = document.createElement('div');
    bar.className = 'lbar'; bar.appendChild(document.createElement('i'));
    mid.append(top, sub, bar);
    const arrow = document.createElement('span');
    arrow.className = 'carrow'; arrow.textContent = here ? '●' : '›';
    row.append(img, mid, arrow);
    row.addEventListener('click', () => selectCountry(ci));
    box.appendChild(row);
    paintChip(ci); paintLoad(ci);
  });
}
function rowOf(ci) { return document.querySelector('#clist .crow[data-ci="' + ci + '"]'); }
function paintChip(ci) {
  const row = rowOf(ci); if (!row) return;
  const chip = row.querySelector('.chip'), p = PINGS[ci];
  chip.classList.remove('dim'); chip.style.color = '';
  if (!p) chip.textContent = '';
  else if (!p.ok) { chip.textContent = 'n/a'; chip.classList.add('dim'); }
  else { chip.textContent = p.ms + ' мс'; chip.style.color = pingColour(p.ms); }
}
function paintLoad(ci) {
  const row = rowOf(ci); if (!row) return;
  const bar = row.querySelector('.lbar'), fill = bar.firstChild, l = LOADS[ci];
  if (!l) { bar.title = 'измеряю загрузку…'; fill.style.width = '0'; return; }
  if (!l.ok) { bar.title = 'сервер недоступен'; fill.style.width = '0'; return; }
  const load = Math.max(0, Math.min(100, Number(l.load) || 0));
  fill.style.width = load + '%';
  fill.style.background = loadColour(load);
  bar.title = 'Загрузка ~' + l.load + '%' + (l.ms >= 0 ? ' · ' + l.ms + ' мс' : '');
}

// ---- selection
function selectCountry(ci) {
  if (ci < 0 || ci >= countries().length) return;
  selC = ci;
  const ways = waysFor(ci, mode);
  const here = conn && connC === ci && ways.some(p => p.i === connI);
  selI = here ? connI : (ways.length ? ways[0].i : -1);
  autoSel = true;
  moreWays = false;
  const c = countries()[ci];
  const f = $('cpFlag');
  const src = flagOf(c);
  if (src) f.src = src; else f.removeAttribute('src');
  $('cpName').textContent = c.name || c.key || '';
  $('pingRes').textContent = '';
  drawList();
  paint();
}

function drawWays() {
  const box = $('ways');
  box.textContent = '';
  if (selC < 0) return;
  const ways = waysFor(selC, mode);
  if (!ways.length) {
    const d = document.createElement('div');
    d.className = 'dim noways'; d.textContent = 'нет способов подключения для этого режима';
    box.appendChild(d);
    return;
  }
  const main = ways.filter(p => !isExtra(p)), extra = ways.filter(isExtra);
  const here = conn && connC === selC;
  const showExtra = !main.length || moreWays || extra.some(p => p.i === selI || (here && p.i === connI));
  const add = (label, note, on, click, mark) => {
    const b = document.createElement('button');
    b.type = 'button'; b.className = 'way' + (on ? ' active' : '');
    const t = document.createElement('span'); t.className = 'wname'; t.textContent = label; b.appendChild(t);
    if (note) { const s = document.createElement('span'); s.className = 'dim wnote'; s.textContent = note; b.appendChild(s); }
    if (mark) { const m = document.createElement('span'); m.className = 'wmark'; m.textContent = '●'; m.title = 'Сейчас подключено этим способом'; b.appendChild(m); }
    b.addEventListener('click', click);
    box.appendChild(b);
    return b;
  };
  add('Авто', 'приложение выберет само', autoSel, () => { autoSel = true; paint(); });
  for (const p of (showExtra ? main.concat(extra) : main)) {
    const [n, s] = wayName(p);
    const b = add(n, s, !autoSel && p.i === selI, () => { selI = p.i; autoSel = false; paint(); }, here && p.i === connI);
    b.dataset.i = p.i;
  }
  if (main.length && extra.length) {
    const t = document.createElement('button');
    t.type = 'button'; t.className = 'link waystoggle';
    t.textContent = moreWays ? 'скрыть дополнительные способы' : 'ещё способы: ' + extra.length;
    t.addEventListener('click', () => { moreWays = !moreWays; paint(); });
    box.appendChild(t);
  }
}

function setMode(m) {
  if (m !== 'tun' && m !== 'proxy') return;
  mode = m;
  for (const b of document.querySelectorAll('#sec-vpn .mode')) b.classList.toggle('active', b.dataset.mode === m);
  if (selC >= 0) {
    const ways = waysFor(selC, m);
    if (!ways.some(p => p.i === selI)) { selI = ways.length ? ways[0].i : -1; autoSel = true; }
  }
  paint();
}

// ---- panel
function setStatus(text, colour) {
  const el = $('cpStatus');
  el.textContent = text;
  el.style.color = colour || '';
}
function paint() {
  const here = conn && selC >= 0 && connC === selC;
  const btn = $('power');
  btn.classList.toggle('on', here && !recovering);
  btn.classList.toggle('busy', busyReq !== 0 || (conn && recovering));
  if (!busyReq) {
    if (here) {
      if (recovering) setStatus('Восстановление связи…', C_AMBER);
      else if (stalled) setStatus('Подключено, но связь не отвечает', C_WARN);
      else if (connWarn) setStatus('Подключено, но браузеры идут мимо VPN', C_WARN);
      else setStatus('Подключено', C_TEAL);
    } else setStatus(conn ? 'Подключиться сюда' : 'Отключено');
  }
  $('cpStatus').title = here ? connWarn : '';
  let sub = '';
  if (here) {
    const p = protoOf(connI);
    if (p) sub = wayName(p)[0].toLowerCase() + ' · ';
    sub += 'выход ' + lastExit;
  }
  $('cpSub').textContent = sub;
  drawWays();
}

// ---- commands
function startCmd(text, isConnect) {
  busyReq = ++REQ;
  opStart = Date.now();
  connecting = !!isConnect;
  cancelAsked = false;
  idleSeen = 0;
  $('power').classList.add('busy');
  setStatus(text);
  return busyReq;
}
// A click during an awaited command: a double click is swallowed, a later
// one cancels a connect once.
function clickWhileBusy() {
  if (Date.now() - opStart < DOUBLE_CLICK_MS) return;
  if (connecting && !cancelAsked) {
    cancelAsked = true;
    setStatus('Отмена…');
    go('goCancelConnect');
  }
}
// The binding may throw or reject: then no answer is coming.
function send(req, name, ...args) {
  const f = bindingOf(name);
  let p;
  try {
    if (!f) throw new Error('missing ' + name);
    p = Promise.resolve(f(...args));
  } catch (e) { p = Promise.reject(e); }
  p.catch(() => { if (busyReq === req) reconcile(true); });
}
function autoConnect() {
  if (busyReq) { clickWhileBusy(); return; }
  const key = (SUB || '').trim();
  if (!key) { toast('Сначала войдите через Telegram', 'var(--bad)'); return; }
  const req = startCmd('Подбираю лучший сервер… (ещё раз — отмена)', true);
  cmdAuto = true;
  send(req, 'goAutoConnect', key, mode, req);
}
function pressPower() {
  if (busyReq) { clickWhileBusy(); return; }
  if (selC < 0 || (!autoSel && selI < 0)) { toast('Выберите страну', 'var(--bad)'); return; }
  const key = (SUB || '').trim();
  if (!key) { toast('Сначала войдите через Telegram', 'var(--bad)'); return; }
  const sameWay = conn && ((autoSel && connC === selC) || (!autoSel && selI === connI));
  if (sameWay && (!connMode || connMode === mode)) {
    const req = startCmd('Отключение…', false);
    send(req, 'goDisconnect', req);
    return;
  }
  const req = startCmd('Подключение… (ещё раз — отмена)', true);
  cmdAuto = autoSel;
  const c = countries()[selC];
  if (autoSel) send(req, 'goAutoConnectIn', key, mode, c.key, req);
  else send(req, 'goConnect', key, selI, mode, req);
}

// ---- results
function clearConn() {
  conn = false; connI = -1; connC = -1; connMode = ''; lastExit = ''; connWarn = '';
  recovering = false; stalled = false;
  stopSpeed();
}
function obConnRes(r) {
  r = parseJSON(r, {});
  const hasReq = r.req !== undefined && r.req !== null;
  if (hasReq ? Number(r.req) !== busyReq || !busyReq : busyReq) return;
  const wasAuto = cmdAuto;
  busyReq = 0; connecting = false; cancelAsked = false; recovering = false; stalled = false;
  $('power').classList.remove('busy');
  const st = (r.st && typeof r.st === 'object') ? r.st : null;
  const up = st ? !!st.on : !!r.ok;
  if (!up) {
    clearConn();
    drawList(); paint();
    if (r.cancelled) setStatus('Отменено');
    else if (!(r.off || r.ok)) {
      toast(r.err || 'не удалось', 'var(--bad)');
      if (r.conflict) conflictBar('⚠ Мешает: ', String(r.conflict), ' — трафик пошёл мимо VPN. Отключите эту программу и попробуйте снова.');
      else pollConflicts();
    }
    return;
  }
  const pick = v => (typeof v === 'number' && v >= 0 ? v : null);
  let idx = pick(st && st.idx);
  if (idx === null) idx = pick(r.idx);
  if (idx === null) idx = selI;
  conn = true;
  connI = idx;
  connC = countryOfVariant(idx);
  lastExit = (st && st.exit) || r.exit || lastExit;
  connMode = (st && st.mode) || mode;
  // The state speaks for the tunnel as it is now; without it, a new tunnel's result does.
  connWarn = st ? String(st.warn || '') : r.warn ? String(r.warn) : r.ok ? '' : connWarn;
  startSpeed();
  if (r.ok) {
    hide('conflict');
    if (connC >= 0) {
      if (connMode === 'tun' || connMode === 'proxy') setMode(connMode);
      selectCountry(connC);
      selI = connI;
      autoSel = wasAuto;
    }
    drawList(); paint();
    if (connWarn) toast(connWarn, C_WARN);
    else if (!r.quiet) {
      const c = countries()[connC];
      toast('Подключено: ' + (c ? c.name : '') + ' · выход ' + lastExit, 'var(--ok)');
    }
  } else {
    drawList(); paint();
    if (r.cancelled) toast('Отменено. Прежнее подключение работает.', C_AMBER);
    else toast((r.err || 'не удалось') + ' — прежнее подключение работает', 'var(--bad)');
  }
}

// Called every 5 s; forced when a command's call failed outright.
async function reconcile(force) {
  const t = await go('goConnState');
  const st = parseJSON(t, null);
  if (!st || st.busy) { idleSeen = 0; return; }
  const on = !!st.on;
  const res = { ok: on, off: !on, st: { on, idx: st.idx, exit: st.exit, mode: st.mode, warn: st.warn }, quiet: true };
  if (busyReq) {
    idleSeen++;
    if (force || idleSeen >= 2) obConnRes(Object.assign(res, { req: busyReq }));
    return;
  }
  idleSeen = 0;
  if (on !== conn || (on && typeof st.idx === 'number' && st.idx >= 0 && st.idx !== connI) ||
      (on && String(st.warn || '') !== connWarn)) {
    obConnRes(res);
  } else if (conn && (!!st.recovering !== recovering || !!st.stalled !== stalled)) {
    obConnState({ recovering: !!st.recovering, stalled: !!st.stalled });
  }
}

function obConnState(st) {
  st = parseJSON(st, {});
  if (busyReq || !conn) return;
  const wasStalled = stalled;
  if ('recovering' in st) recovering = !!st.recovering;
  if ('stalled' in st) stalled = !!st.stalled;
  paint();
  // Once per stall: a later state push must not cover the application's own news.
  if (stalled && !wasStalled) toast('VPN включён, но связь через него не отвечает. Если она не вернётся, приложение само подберёт рабочий сервер.', C_WARN);
}

function obBrowseWarn() {
  toast('Подключено, но сайты не грузятся — нажмите «Автоматический сервер»', C_WARN);
  const el = $('conflict');
  el.textContent = '⚠ Подключено, но заграничные сайты не открываются. Нажмите ';
  const b1 = document.createElement('b'); b1.textContent = '«Автоматический сервер»';
  const b2 = document.createElement('b'); b2.textContent = '«Умные маршруты»';
  el.append(b1, ' или выберите способ подключения ', b2, '.');
  show('conflict');
}

// ---- conflict bar
function conflictBar(before, bold, after) {
  const el = $('conflict');
  el.textContent = before;
  const b = document.createElement('b'); b.textContent = bold;
  el.append(b, after);
  show('conflict');
}
function showConflicts(report) {
  const hard = Array.isArray(report && report.hard) ? report.hard : [];
  const soft = Array.isArray(report && report.soft) ? report.soft : [];
  const el = $('conflict');
  if (!el) return;
  if (!hard.length && !soft.length) { el.textContent = ''; hide('conflict'); return; }
  el.textContent = '';
  if (hard.length) {
    const b = document.createElement('b'); b.textContent = hard.join(', ');
    el.append('🔴 Подключён другой VPN: ', b, ' — отключите его, иначе наш не заработает (трафик пойдёт мимо).');
  }
  if (soft.length) {
    if (hard.length) el.appendChild(document.createElement('br'));
    el.append('ℹ Запущен ' + soft.join(', ') + ' — обычно не мешает, под нашим VPN он просто не нужен.');
  }
  show('conflict');
}
function obConflicts(report) { showConflicts(parseJSON(report, {})); }

// ---- pings, loads, speed
function obPing(country, ms, ok) {
  PINGS[country] = { ms: Number(ms), ok: !!ok };
  paintChip(country);
}
function obLoad(country, load, ms, ok) {
  LOADS[country] = { load: Number(load), ms: Number(ms), ok: !!ok };
  paintLoad(country);
}
function pingTest() {
  if (selC < 0 || selI < 0) { $('pingRes').textContent = 'Выберите сервер'; return; }
  $('pingRes').textContent = '…';
  // Until the application measures pings there is no answer to wait for.
  if (typeof window.goPing !== 'function') { $('pingRes').textContent = '· н/д'; return; }
  go('goPing', selI);
}
function obPingRes(r) {
  r = parseJSON(r, {});
  $('pingRes').textContent = r.ok && Number(r.ms) >= 0 ? '· ' + r.ms + ' ms' : '· н/д';
}
function startSpeed() {
  if (speedTimer) return;
  speedTimer = setInterval(async () => {
    if (idle() || !conn) return;
    const v = await go('goSpeed');
    if (v == null || !conn) return;
    const s = parseJSON(v, {});
    $('spDl').textContent = '↓ ' + fmtRate(s.dl);
    $('spUl').textContent = '↑ ' + fmtRate(s.ul);
    show('speed');
  }, 1500);
}
function stopSpeed() {
  clearInterval(speedTimer);
  speedTimer = 0;
  $('spDl').textContent = ''; $('spUl').textContent = '';
  hide('speed');
}

// Sign-out or an inactive subscription: nothing of the old tunnel stays shown.
function resetConnView() {
  clearConn();
  busyReq = 0; connecting = false; cancelAsked = false; idleSeen = 0;
  $('power').classList.remove('busy');
  drawList(); paint();
}

function wireServers() {
  $('power').addEventListener('click', pressPower);
  $('autoBtn').addEventListener('click', autoConnect);
  $('search').addEventListener('input', drawList);
  $('pingBtn').addEventListener('click', pingTest);
  for (const b of document.querySelectorAll('#sec-vpn .mode')) b.addEventListener('click', () => setMode(b.dataset.mode));
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wireServers);
else wireServers();
