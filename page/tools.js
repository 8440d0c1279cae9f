'use strict';
// Split-traffic picker, server tests and map.

// Split-traffic picker: settings SP as the application stores them, SPLIST the
// programs it found. The application adds the system's program ending, if any.
let SP = { mode: 'all', apps: [], except: [] };
let SPLIST = [], spSearch = '', spManual = false;
const KNOWN_APPS = {
  'chrome.exe': 'Google Chrome', 'msedge.exe': 'Microsoft Edge', 'firefox.exe': 'Firefox', 'opera.exe': 'Opera',
  'operagx.exe': 'Opera GX', 'brave.exe': 'Brave', 'browser.exe': 'Яндекс Браузер', 'vivaldi.exe': 'Vivaldi',
  'tor.exe': 'Tor Browser', 'discord.exe': 'Discord', 'telegram.exe': 'Telegram', 'whatsapp.exe': 'WhatsApp',
  'viber.exe': 'Viber', 'slack.exe': 'Slack', 'zoom.exe': 'Zoom', 'skype.exe': 'Skype', 'signal.exe': 'Signal',
  'steam.exe': 'Steam', 'steamwebhelper.exe': 'Steam', 'epicgameslauncher.exe': 'Epic Games',
  'battle.net.exe': 'Battle.net', 'riotclientservices.exe': 'Riot Client', 'leagueclient.exe': 'League of Legends',
  'valorant.exe': 'VALORANT', 'valorant-win64-shipping.exe': 'VALORANT', 'cs2.exe': 'Counter-Strike 2',
  'dota2.exe': 'Dota 2', 'gta5.exe': 'GTA V', 'rocketleague.exe': 'Rocket League', 'minecraft.exe': 'Minecraft',
  'javaw.exe': 'Java', 'eadesktop.exe': 'EA App', 'gog.exe': 'GOG Galaxy', 'spotify.exe': 'Spotify',
  'code.exe': 'VS Code', 'obs64.exe': 'OBS Studio', 'vlc.exe': 'VLC', 'explorer.exe': 'Проводник',
  'notepad.exe': 'Блокнот', 'outlook.exe': 'Outlook',
};
const SP_MODES = [
  ['all', 'Все приложения', 'Через VPN идёт весь компьютер'],
  ['apps', 'Только выбранные', 'Через VPN идут отмеченные приложения, остальные — напрямую'],
  ['except', 'Все, кроме выбранных', 'Отмеченные приложения идут напрямую, остальные — через VPN'],
];

function spList() { return SP.mode === 'except' ? SP.except : SP.apps; }
function spSetList(l) { if (SP.mode === 'except') SP.except = l; else SP.apps = l; }
function spHas(n) { const low = n.toLowerCase(); return spList().some(x => x.toLowerCase() === low); }
function textList(v) { return Array.isArray(v) ? v.filter(x => typeof x === 'string') : []; }

function appName(r) {
  if (r.d && r.d.trim()) return r.d;
  const low = r.n.toLowerCase();
  if (KNOWN_APPS[low] || KNOWN_APPS[low + '.exe']) return KNOWN_APPS[low] || KNOWN_APPS[low + '.exe'];
  const s = r.n.replace(/\.exe$/i, '').replace(/[_-]+/g, ' ');
  return s.charAt(0).toUpperCase() + s.slice(1);
}
function initials(name) {
  const words = name.split(/[^\p{L}\p{N}]+/u).filter(Boolean);
  return words.slice(0, 2).map(w => w[0]).join('').toUpperCase() || '?';
}
function badgeHue(n) { let h = 0; for (const ch of n) h = (h * 31 + ch.codePointAt(0)) % 360; return h; }

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function enterSplit() {
  go('goSplitGet').then(t => {
    const o = parseJSON(t, null);
    if (!o) return;  // a failed read keeps the settings shown
    SP = { mode: ['all', 'apps', 'except'].includes(o.mode) ? o.mode : 'all', apps: textList(o.apps), except: textList(o.except) };
  }).catch(() => {}).then(() => spLoadApps());
}
function spLoadApps() {
  drawSplit();
  go('goListApps').then(t => {
    const l = parseJSON(t, null);
    if (Array.isArray(l)) SPLIST = l.filter(r => r && typeof r.n === 'string');
  }).catch(() => {}).then(drawSplit);
}
function obApps(list) {
  if (!Array.isArray(list) || !list.length) return;
  SPLIST = list.filter(r => r && typeof r.n === 'string');
  drawSplit();
}

function spSave() {
  go('goSplitSave', SP.mode, SP.apps, SP.except);
  if (typeof conn !== 'undefined' && conn) toast('Применится после переподключения VPN');
}
function spMode(m) { SP.mode = m; spSave(); drawSplit(); }
function spToggle(n) {
  if (SP.mode === 'all') return;
  const on = !spHas(n), low = n.toLowerCase();
  const l = spList().filter(x => x.toLowerCase() !== low);
  if (on) l.push(n);
  spSetList(l);
  spSave();
  drawSplit();
}
function spClear() { spSetList([]); spSave(); drawSplit(); }
function spAdd() {
  const f = $('spManualIn');
  const n = (f ? f.value : '').trim();
  if (!n) return;
  if (SP.mode === 'all') SP.mode = 'apps';
  if (!spHas(n)) spSetList(spList().concat([n]));
  if (!SPLIST.some(r => r.n.toLowerCase() === n.toLowerCase())) SPLIST.push({ n, d: '', ic: '', r: false });
  f.value = '';
  spSave();
  drawSplit();
}

function drawSplit() {
  const body = $('splitBody');
  if (!body) return;
  body.textContent = '';
  const n = spList().length;
  const modes = el('div', 'spmodes');
  for (const [m, title, sub] of SP_MODES) {
    const c = el('button', 'spmode' + (SP.mode === m ? ' on' : ''));
    c.type = 'button';
    c.dataset.mode = m;
    c.append(el('b', '', title), el('span', '', sub));
    c.onclick = () => spMode(m);
    modes.append(c);
  }
  body.append(modes);
  if (typeof mode !== 'undefined' && mode === 'proxy')
    body.append(el('div', 'spwarn', 'Сейчас выбран режим «Только браузеры» — в нём раздельный трафик не действует. Чтобы он заработал, выберите «Весь компьютер» на экране «Серверы».'));
  const subline = SP.mode === 'all' ? 'через VPN идут все приложения'
    : SP.mode === 'apps' ? (n ? 'через VPN идут только выбранные: ' + n : 'выберите приложения, которые пойдут через VPN')
      : (n ? 'через VPN идёт всё, кроме выбранных: ' + n : 'выберите приложения, которые пойдут напрямую');
  body.append(el('div', 'spsub', subline));
  const card = el('div', 'spcard');
  const head = el('div', 'sphead');
  head.append(el('b', 'sptitle', SP.mode === 'all' ? 'Приложения' : SP.mode === 'apps' ? 'Какие приложения идут через VPN' : 'Какие приложения идут напрямую'));
  if (SP.mode !== 'all' && n > 0) head.append(el('span', 'spbadge', 'Выбрано: ' + n));
  if (SP.mode !== 'all') {
    const tool = (id, text, fn) => { const b = el('button', 'btn sptool', text); b.id = id; b.type = 'button'; b.onclick = fn; head.append(b); };
    if (n > 0) tool('spClear', 'Снять выбор', spClear);
    tool('spReload', 'Обновить список', spLoadApps);
    tool('spManualBtn', 'Добавить вручную', () => { spManual = !spManual; drawSplit(); if (spManual) $('spManualIn').focus(); });
  }
  card.append(head);
  if (SP.mode === 'all') {
    card.append(el('div', 'spnote', 'Сейчас через VPN идут все приложения, выбирать ничего не нужно. Если часть приложений должна идти напрямую или, наоборот, VPN нужен только некоторым — выберите режим выше.'));
    body.append(card);
    return;
  }
  const search = el('input', 'field spsearch');
  search.id = 'spSearch';
  search.placeholder = 'Поиск приложения';
  search.value = spSearch;
  search.oninput = () => { spSearch = search.value; drawTiles(); };
  card.append(search);
  if (spManual) {
    const row = el('div', 'spmanual');
    const f = el('input', 'field');
    f.id = 'spManualIn';
    f.placeholder = 'имя программы, например game.exe';
    f.onkeydown = e => { if (e.key === 'Enter') spAdd(); };
    const b = el('button', 'btn', 'Добавить');
    b.id = 'spAdd';
    b.type = 'button';
    b.onclick = spAdd;
    row.append(f, b);
    card.append(row);
  }
  const grid = el('div', 'spgrid');
  grid.id = 'spGrid';
  card.append(grid);
  card.append(n === 0
    ? el('div', 'spnote acc', SP.mode === 'apps' ? 'Пока ничего не отмечено — в этом режиме через VPN не пойдёт ни одно приложение.' : 'Пока ничего не отмечено — через VPN идут все приложения.')
    : el('div', 'spnote', 'У каждого режима свой набор приложений. Изменения применяются после переподключения VPN.'));
  body.append(card);
  drawTiles();
}

function drawTiles() {
  const grid = $('spGrid');
  if (!grid) return;
  grid.textContent = '';
  const rows = SPLIST.slice();
  for (const n of spList())
    if (!rows.some(r => r.n.toLowerCase() === n.toLowerCase())) rows.push({ n, d: '', ic: '', r: false });
  const q = spSearch.trim().toLowerCase();
  const shown = rows.filter(r => (r.n + ' ' + (r.d || '')).toLowerCase().includes(q));
  const rank = r => (spHas(r.n) ? 0 : r.r ? 1 : 2);
  shown.sort((a, b) => rank(a) - rank(b) || appName(a).toLowerCase().localeCompare(appName(b).toLowerCase()));
  if (!shown.length) {
    grid.append(el('div', 'spempty', q ? 'Ничего не найдено. Программу можно добавить по имени — кнопка «Добавить вручную».'
      : 'Список программ пуст. Нажмите «Обновить список» или добавьте программу вручную.'));
    return;
  }
  for (const r of shown) {
    const on = spHas(r.n), name = appName(r);
    const t = el('button', 'sptile' + (on ? ' on' : '') + (r.r ? ' run' : ''));
    t.type = 'button';
    t.dataset.n = r.n;
    t.title = r.n;
    if (typeof r.ic === 'string' && r.ic.startsWith('data:image/png;base64,')) {
      const img = el('img', 'spicon');
      img.src = r.ic;
      img.alt = '';
      t.append(img);
    } else {
      const h = badgeHue(r.n);
      const b = el('span', 'spicon spinit', initials(name));
      b.style.background = 'linear-gradient(135deg, hsl(' + h + ', 62%, 52%), hsl(' + ((h + 38) % 360) + ', 64%, 42%))';
      t.append(b);
    }
    t.append(el('span', 'spname', name));
    if (on) t.append(el('span', 'spcheck', '✓'));
    t.onclick = () => spToggle(r.n);
    grid.append(t);
  }
}

// ---- server tests
const TEST = { running: false, ok: 0, bad: 0, done: 0, total: 0, now: new Set() };
const TEST_FLAGS = [['Нидерланды', 'nl'], ['Польша', 'pl'], ['Румыния', 'ro'], ['Великобритания', 'uk'],
  ['Казахстан', 'kz'], ['Турция', 'tr'], ['Латвия', 'lv'], ['Литва', 'lt'], ['Украина', 'ua'], ['Швеция', 'se'],
  ['SE ', 'se'], ['Россия', 'ru'], ['РФ', 'ru'], ['RUTUBE', 'ru'], ['VK Видео', 'ru']];
function testFlag(name) {
  for (const [w, cc] of TEST_FLAGS) if (name.includes(w)) return cc;
  return 'de';
}
function testParts(s) {
  const name = String(s.name || '');
  const dash = name.indexOf('—');
  const country = (dash >= 0 ? name.slice(0, dash) : name).trim();
  const desc = s.group === 'Умные маршруты' ? 'Reality' : (dash >= 0 ? name.slice(dash + 1).trim() : String(s.proto || ''));
  return { country, desc };
}
function testEntries() { return (SRV && Array.isArray(SRV.test)) ? SRV.test : []; }
function testChip(i) { return document.querySelector('#testBody .tcard[data-i="' + i + '"] .tchip'); }
function setChip(i, text, cls) {
  const c = testChip(i);
  if (!c) return;
  c.textContent = text;
  c.className = 'tchip' + (cls ? ' ' + cls : '');
}
function drawTests() {
  const body = $('testBody');
  if (!body) return;
  body.textContent = '';
  const run = document.createElement('button');
  run.type = 'button'; run.id = 'testRun'; run.className = 'btn big';
  run.innerHTML = '<span class="tl"></span><span class="ts dim">работоспособность · скорость · сайты</span>';
  run.querySelector('.tl').textContent = TEST.running ? 'Проверяю…' : 'Проверить серверы';
  run.addEventListener('click', startTests);
  body.appendChild(run);
  const bar = document.createElement('div'); bar.id = 'testBar'; bar.className = 'tbar';
  const fill = document.createElement('i'); bar.appendChild(fill); body.appendChild(bar);
  const st = document.createElement('div'); st.id = 'testStatus'; st.className = 'dim';
  st.textContent = 'Каждый сервер: подключение, пинг, скорость и открытие сайтов';
  body.appendChild(st);
  const groups = [];
  for (const s of testEntries()) {
    let g = groups.find(x => x.name === s.group);
    if (!g) { g = { name: s.group, items: [] }; groups.push(g); }
    g.items.push(s);
  }
  for (const g of groups) {
    const h = document.createElement('div'); h.className = 'lbl';
    h.textContent = g.name === 'Прямые' ? 'Напрямую' : g.name === 'Умные маршруты' ? 'Умные маршруты — через промежуточный узел' : String(g.name || '');
    body.appendChild(h);
    for (const s of g.items) {
      const p = testParts(s);
      const card = document.createElement('div');
      card.className = 'tcard panel'; card.dataset.i = String(s.i); card.title = 'Нажмите, чтобы проверить этот сервер';
      const img = document.createElement('img'); img.className = 'flag'; img.alt = '';
      const f = FLAGS && FLAGS[testFlag(String(s.name || ''))]; if (f) img.src = f;
      const nm = document.createElement('span'); nm.className = 'tname'; nm.textContent = p.country;
      const ds = document.createElement('span'); ds.className = 'tdesc dim'; ds.textContent = p.desc;
      const chip = document.createElement('span'); chip.className = 'tchip'; chip.textContent = '—';
      card.append(img, nm, ds, chip);
      card.addEventListener('click', () => testOne(s.i));
      body.appendChild(card);
    }
  }
}
function testKey() {
  const key = (SUB || '').trim();
  if (!key) toast('Сначала войдите через Telegram', 'var(--bad)');
  return key;
}
function startTests() {
  if (TEST.running) return;
  const key = testKey();
  if (!key) return;
  Object.assign(TEST, { running: true, ok: 0, bad: 0, done: 0, total: testEntries().length });
  TEST.now.clear();
  drawTests();
  testStatus();
  go('goTest', key);
}
function testOne(i) {
  const key = testKey();
  if (!key || TEST.now.has(i)) return;
  setChip(i, 'проверка…', '');
  go('goTestOne', key, i);
}
function testStatus() {
  const st = $('testStatus');
  if (!st) return;
  if (TEST.running) {
    const names = [...TEST.now].slice(0, 3).map(i => {
      const s = testEntries().find(x => x.i === i);
      if (!s) return '';
      const p = testParts(s);
      return (p.country + ' ' + p.desc).trim();
    }).filter(Boolean);
    st.textContent = TEST.done + '/' + TEST.total + ' · ✓' + TEST.ok + ' ✕' + TEST.bad +
      (names.length ? '  ·  проверяю: ' + names.join(' · ') : '');
  } else {
    st.textContent = 'Готово: ' + TEST.ok + ' из ' + TEST.total + ' рабочих' + (TEST.bad ? ' · ✕ ' + TEST.bad : '');
  }
  const fill = document.querySelector('#testBar i');
  if (fill) fill.style.width = (TEST.total ? Math.min(100, 100 * TEST.done / TEST.total) : 0) + '%';
}
function endTests() {
  TEST.running = false;
  const l = document.querySelector('#testRun .tl');
  if (l) l.textContent = 'Проверить серверы';
}

function obTestRunning(i) {
  i = Number(i);
  TEST.now.add(i);
  setChip(i, 'проверка…', '');
  if (TEST.running) testStatus();
}
function obTestResult(r) {
  r = parseJSON(r, null);
  if (!r) return;
  const i = Number(r.i);
  TEST.now.delete(i);
  if (r.ok) {
    const extra = [r.proto, r.route && r.route !== 'прямой' ? r.route : ''].filter(Boolean).join(' · ');
    const text = '✓ ' + (Number(r.ms) > 0 ? r.ms + ' мс' : '—') + ' · ' +
      (Number(r.mbit) > 0 ? r.mbit + ' Мбит' : 'скорость н/д') + ' · ' +
      'сайты ' + (r.sites || (r.siteOk ? 'ок' : '✕')) + (extra ? ' · ' + extra : '');
    setChip(i, text, r.siteOk ? 'ok' : 'warn');
    const c = testChip(i);
    if (c) c.parentElement.title = 'выход ' + (r.exit || '—') + (extra ? ' · ' + extra : '');
    if (TEST.running) TEST.ok++;
  } else {
    setChip(i, r.portOk === false ? '✕ порт закрыт' : '✕ ' + (r.err || 'ошибка'), 'bad');
    if (TEST.running) TEST.bad++;
  }
  if (TEST.running) { TEST.done++; testStatus(); }
}
function obTestErr(text) {
  endTests();
  toast(String(text == null ? '' : text), 'var(--bad)');
}
function obTestDone(ok, n) {
  TEST.ok = Number(ok) || 0;
  TEST.total = Number(n) || 0;
  endTests();
  testStatus();
  toast('Готово: ' + TEST.ok + ' из ' + TEST.total + ' рабочих', 'var(--teal)');
}
