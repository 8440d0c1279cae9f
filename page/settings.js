'use strict';
// Settings screen and update prompts.

// Switch id, state binding, and whether the answer means on. A failed read is null.
const SWITCHES = {
  autoSwitch: ['goAutoSwitchState', a => a !== '0'],
  killSwitch: ['goKillSwitchState', a => a === '1'],
  beta:       ['goBetaState',       a => a === '1' || a == null],
  zapret:     ['goZapretPauseState', a => a === '1'],
  killVpn:    ['goKillVpnState',    a => a === '1'],
  roblox:     ['goRobloxGuardState', a => a === '1'],
  perf:       ['goPerfState',       a => a === '1'],
  mapTab:     ['goMapTabState',     a => a !== '0'],
  frag:       ['goFragState',       a => a !== '0'],
  discord:    ['goDiscordState',    a => a === '1'],
};

function readSwitch(name) {
  const [binding, isOn] = SWITCHES[name];
  // An absent feature was named in the log at boot; its switch stays as drawn.
  if (!has(binding)) return Promise.resolve(null);
  return go(binding).then(a => {
    const on = isOn(typeof a === 'string' ? a.trim() : a);
    const box = $('sw-' + name);
    if (box) box.checked = on;
    if (name === 'mapTab') setMapTab(on);
    return on;
  });
}

function loadTheme() {
  return go('goThemeState').then(t => {
    const v = typeof t === 'string' ? t.trim() : '';
    ROOT.dataset.theme = v || 'amber';
  });
}

function loadSubs() {
  return go('goRefreshSubs').then(t => { if (t != null) showSubs(parseJSON(t, [])); });
}

// Read once at boot.
function loadSettings() {
  loadSubs();
  for (const n of ['killSwitch', 'beta', 'zapret', 'killVpn', 'roblox']) readSwitch(n);
  loadTheme();
  for (const n of ['perf', 'mapTab', 'frag', 'discord']) readSwitch(n);
}

// Set bindings of the switches, their messages (on, off), the colour of the on
// message, and whether the binding takes a truth value rather than text.
const SWITCH_SET = {
  autoSwitch: ['goSetAutoSwitch', 'Приложение само переключит сервер, если связь пропадёт', 'Автоматическая смена сервера выключена'],
  killSwitch: ['goKillSwitch', 'Kill switch включён — без VPN интернета не будет', 'Kill switch выключен'],
  zapret:     ['goZapretPause', '«Запрет» будет выключаться на время VPN', '«Запрет» больше не трогаем на время VPN'],
  roblox:     ['goRobloxGuard', '🎮 Проверка Roblox включена: нужен режим «Весь компьютер»; «Только браузеры» не подходит',
               'Roblox снова открывается без VPN', 'var(--sig)'],
  perf:       ['goSetPerf', 'Эффекты выключены — меньше нагрузка на ЦП', 'Эффекты включены'],
  mapTab:     ['goSetMapTab', '«Карта» снова в меню', '«Карта» убрана из меню'],
  frag:       ['goSetFrag', 'Фрагментация включена — применится после переподключения',
               'Фрагментация выключена — применится после переподключения'],
  beta:       ['goBeta', 'Бета-обновления включены — новые версии раньше всех', 'Бета-обновления выключены — только стабильные'],
  killVpn:    ['goKillVpn', 'Другие VPN будут отключаться перед подключением', 'Другие VPN больше не трогаем'],
  // This one takes a truth value, not text.
  discord:    ['goDiscordSet', 'Discord: статус будет показан при подключении VPN', 'Discord-статус выключен', null, true],
};

// What a switch changes on the page itself, without waiting for the application.
const SWITCH_APPLY = {
  perf: on => { ROOT.dataset.fx = on ? 'off' : 'on'; },
  mapTab: on => setMapTab(on),
};

function writeSwitch(name, on) {
  const [binding, msgOn, msgOff, colourOn, truth] = SWITCH_SET[name];
  // The application answers a failure to apply with a message of its own.
  go(binding, truth ? on : (on ? '1' : '0'));
  if (SWITCH_APPLY[name]) SWITCH_APPLY[name](on);
  toast(on ? msgOn : msgOff, on ? (colourOn || 'var(--acc)') : 'var(--dim)');
}

function wireSettings() {
  for (const name of Object.keys(SWITCH_SET)) {
    const box = $('sw-' + name);
    if (box) box.addEventListener('change', () => writeSwitch(name, box.checked));
  }
}
wireSettings();

// Cards in document order, taken before the first layout moves them into columns.
let setCardList = null;
const SET_NARROW = 460;    // a list narrower than this gets one column
const SET_RESIZE_MS = 160;
let setResizeTimer = 0;

function cardPrio(card) {
  const p = parseFloat(card.dataset.prio);
  return Number.isFinite(p) ? p : 50;
}

// Sorts the cards by priority and deals each to the shortest column. Heights
// are read in one pass with every card already at column width; hidden cards
// count as nothing.
function layoutSettings() {
  const list = $('setCards');
  if (!setCardList) setCardList = [...list.querySelectorAll('.card')];
  const n = list.getBoundingClientRect().width < SET_NARROW ? 1 : 2;
  const cols = [...list.querySelectorAll(':scope > .setcol')];
  const regrouped = cols.length !== n;
  while (cols.length < n) {
    const c = document.createElement('div');
    c.className = 'setcol';
    cols.push(list.appendChild(c));
  }
  while (cols.length > n) cols.pop().remove();
  const cards = setCardList.map((c, i) => [cardPrio(c), i, c])
    .sort((a, b) => a[0] - b[0] || a[1] - b[1]).map(x => x[2]);
  // Cards already in columns of this count have their width; otherwise they
  // all get it in the first column before they are measured.
  if (regrouped) for (const c of cards) cols[0].appendChild(c);
  const gap = parseFloat(getComputedStyle(cols[0]).rowGap) || 0;
  const heights = cards.map(c => (c.getClientRects().length ? c.offsetHeight : null));
  const used = cols.map(() => null);  // height so far, null while empty
  const deal = cols.map(() => []);
  cards.forEach((c, i) => {
    let k = 0;
    for (let j = 1; j < cols.length; j++) if ((used[j] || 0) < (used[k] || 0)) k = j;
    deal[k].push(c);
    if (heights[i] != null) used[k] = used[k] == null ? heights[i] : used[k] + gap + heights[i];
  });
  // Only cards out of place move, so that a focused switch keeps its focus.
  deal.forEach((cs, k) => cs.forEach((c, i) => {
    if (cols[k].children[i] !== c) cols[k].insertBefore(c, cols[k].children[i] || null);
  }));
}

window.addEventListener('resize', () => {
  if (SEC !== 'settings') return;
  clearTimeout(setResizeTimer);
  setResizeTimer = setTimeout(() => { if (SEC === 'settings') layoutSettings(); }, SET_RESIZE_MS);
});

function enterSettings() {
  layoutSettings();
  // The subscription card shows only once the list has come.
  loadSubs().then(() => { if (SEC === 'settings') layoutSettings(); });
  for (const n of ['mapTab', 'frag', 'autoSwitch']) readSwitch(n);
}

// ---- update card, banner and sidebar dot
const UPD_LABEL = 'Проверить обновления';

// A push carries an object; text is parsed, anything else is an empty object.
function pushObject(v) {
  if (typeof v === 'string') v = parseJSON(v, {});
  return v && typeof v === 'object' ? v : {};
}

// Fills el with text parts: [text] is bold, [text, colour] coloured.
function setParts(el, parts) {
  el.textContent = '';
  for (const p of parts) {
    if (typeof p === 'string') { el.appendChild(document.createTextNode(p)); continue; }
    const span = el.appendChild(document.createElement(p[1] ? 'span' : 'b'));
    span.textContent = p[0];
    if (p[1]) span.style.color = p[1];
  }
}

function startUpdate(note) {
  toast(note, 'var(--acc)');
  go('goUpdate');
}

function obUpd(r) {
  r = pushObject(r);
  const ver = $('updVer');
  if (typeof r.remote === 'string' && r.remote) {
    const current = typeof r.current === 'string' && r.current ? r.current : PAGE_VER;
    setParts(ver, ['Текущая версия: ', [current], ' · ',
      r.newer ? ['доступна ' + r.remote, 'var(--amb2)'] : ['последняя', 'var(--teal)']]);
  } else if (r.err != null) {
    setParts(ver, ['Текущая версия: ', [PAGE_VER], ' · сервер обновлений недоступен']);
  }
  if (r.newer && typeof r.remote === 'string' && r.remote) {
    $('updDot').classList.add('on');
    $('updBtn').textContent = $('updBtn').textContent.replace(UPD_LABEL, 'Обновить до ' + r.remote);
    $('updBanVer').textContent = 'Orbelline ' + r.remote;
    show('updBanner');
  }
}

function obUpdMsg(r) {
  r = pushObject(r);
  toast(typeof r.msg === 'string' && r.msg ? r.msg : 'готово', r.ok ? 'var(--teal)' : 'var(--red)');
}

function obVersions(v) {
  v = pushObject(v);
  const of = k => (typeof v[k] === 'string' && v[k] ? v[k] : '—');
  setParts($('updCores'), ['Ядра: ', ['Xray'], ' ' + of('xray') + ' · ', ['sing-box'], ' ' + of('singbox')]);
}

function wireUpdates() {
  $('updBtn').addEventListener('click', () => startUpdate('Проверяю обновление…'));
  $('updGo').addEventListener('click', () => { hide('updBanner'); startUpdate('Скачиваю обновление…'); });
  // Until the next check that finds a newer release.
  $('updClose').addEventListener('click', () => hide('updBanner'));
  // No binding answers this yet; the line then waits for the push.
  if (has('goVersions')) go('goVersions').then(t => { if (t != null) obVersions(t); });
}
wireUpdates();
// The application closed Roblox: why, and what to do.
function robloxBlocked(reason) {
  const text = typeof reason === 'string' && reason ? reason
    : 'Для Roblox нужен VPN в режиме «Весь компьютер». Переподключитесь и запустите игру снова.';
  toast('🎮 ' + text, 'var(--sig)');
}
