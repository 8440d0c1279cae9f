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
  killSwitch: ['goKillSwitch', 'Kill switch включён — без VPN интернета не будет', 'Kill switch выключен'],
  zapret:     ['goZapretPause', '«Запрет» будет выключаться на время VPN', '«Запрет» больше не трогаем на время VPN'],
  roblox:     ['goRobloxGuard', '🎮 Проверка Roblox включена: нужен режим «Весь компьютер»; «Только браузеры» не подходит',
               'Roblox снова открывается без VPN', 'var(--sig)'],
  killVpn:    ['goKillVpn', 'Другие VPN будут отключаться перед подключением', 'Другие VPN больше не трогаем'],
  // This one takes a truth value, not text.
  discord:    ['goDiscordSet', 'Discord: статус будет показан при подключении VPN', 'Discord-статус выключен', null, true],
};

function writeSwitch(name, on) {
  const [binding, msgOn, msgOff, colourOn, truth] = SWITCH_SET[name];
  // The application answers a failure to apply with a message of its own.
  go(binding, truth ? on : (on ? '1' : '0'));
  toast(on ? msgOn : msgOff, on ? (colourOn || 'var(--acc)') : 'var(--dim)');
}

function wireSettings() {
  for (const name of Object.keys(SWITCH_SET)) {
    const box = $('sw-' + name);
    if (box) box.addEventListener('change', () => writeSwitch(name, box.checked));
  }
}
wireSettings();

function layoutSettings() {}

function enterSettings() {
  layoutSettings();
  loadSubs();
  for (const n of ['mapTab', 'frag', 'autoSwitch']) readSwitch(n);
}

function obUpd(r) {}
function obUpdMsg(r) {}
function obVersions(v) {}
// The application closed Roblox: why, and what to do.
function robloxBlocked(reason) {
  const text = typeof reason === 'string' && reason ? reason
    : 'Для Roblox нужен VPN в режиме «Весь компьютер». Переподключитесь и запустите игру снова.';
  toast('🎮 ' + text, 'var(--sig)');
}
