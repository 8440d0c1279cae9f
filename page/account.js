'use strict';
// Sign-in, inactive-subscription and account screens. The application does
// the network work; these screens start it and show the answers.

const GIB = 1073741824, MIB = 1048576;
const MIN_PRICE = 249;

// Byte amounts as the usage box shows them.
function fmtBytes(b) {
  const n = Number(b);
  if (!n || !(n > 0)) return '0 ГБ';
  if (n >= GIB) {
    const g = n / GIB;
    return (g < 10 ? g.toFixed(1) : g.toFixed(0)) + ' ГБ';
  }
  return Math.max(1, Math.round(n / MIB)) + ' МБ';
}

function num(v, fallback) {
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
}

// ---- sign-in screen
function loginMsg(text, bad) {
  const el = $('lgMsg');
  el.textContent = text || '';
  el.classList.toggle('bad', !!bad);
  el.classList.toggle('dim', !bad);
}

function loginWith(provider, name) {
  loginMsg('Откроется браузер — подтвердите вход через ' + name + '. Ждём…');
  go('goOauthLogin', provider);
}

function loginByCode() {
  const code = $('lgCode').value.trim();
  // Bot codes are longer; a short one is a typo and never leaves the page.
  if (code.length < 4) { loginMsg('Введите код из бота', true); return; }
  loginMsg('Проверяю код…');
  go('goLogin', code);
}

function obLogin(r) {
  r = parseJSON(r, {});
  if (r.ok) {
    loginMsg('');
    $('lgCode').value = '';
    boot();
  } else if (r.nosub) {
    loginMsg('');
    obNoSub(r);
  } else {
    loginMsg(r.err || 'ошибка входа', true);
  }
}

// ---- inactive subscription
function obNoSub(data) {
  const d = parseJSON(data, {});
  forgetConnection();
  SUB = '';
  const balance = num(d.balance || 0, 0);
  const minimum = num(d.min_price || MIN_PRICE, MIN_PRICE);
  const need = Math.max(0, minimum - balance);
  $('nsBal').textContent = Math.round(balance).toFixed(0);
  const id = Number(d.user_id);
  $('nsAcc').textContent = id ? 'Аккаунт #' + Math.abs(id) : 'Ваш аккаунт';
  $('nsNeed').textContent = need > 0
    ? 'Не хватает ' + Math.round(need) + ' ₽ до минимальной подписки (' + Math.round(minimum) + ' ₽). Пополните баланс:'
    : 'Оформите подписку в боте или на сайте.';
  $('nsStatus').textContent = '';
  hide('login');
  show('nosub');
}

// A confirmed session matters only while a full-window screen is up: the
// page behind it has not booted yet.
function obSessionOk() {
  if (shown('login') || shown('nosub')) {
    hide('nosub');
    boot();
  }
}

// The servers screen keeps the connection and command state; it clears it
// through resetConnView once it has one.
function forgetConnection() {
  if (typeof resetConnView === 'function') resetConnView();
}

function signOut() {
  go('goLogout');
  SUB = '';
  forgetConnection();
  hide('speed');
  loginMsg('');
  hide('nosub');
  show('login');
}

// ---- usage box
function ruDate(unix) {
  return new Date(unix * 1000).toLocaleDateString('ru-RU');
}

function obSubInfo(info) {
  const r = parseJSON(info, {});
  const tx = $('usageTx'), exp = $('usageExp'), bar = $('usageBar');
  tx.textContent = '';
  exp.textContent = '';
  bar.style.width = '0';
  bar.style.opacity = '1';
  if (!r.ok) { tx.textContent = 'Подписка активна'; return; }
  const used = num(r.used, 0), total = num(r.total, 0);
  const b = document.createElement('b');
  b.textContent = fmtBytes(used);
  tx.appendChild(b);
  if (total > 0) {
    tx.appendChild(document.createTextNode(' из ' + fmtBytes(total)));
    bar.style.width = Math.min(100, used / total * 100) + '%';
  } else {
    tx.appendChild(document.createTextNode(' использовано · безлимит'));
    bar.style.width = '100%';
    bar.style.opacity = '0.3';
  }
  const expire = num(r.expire, 0);
  if (expire) {
    const date = ruDate(expire);
    exp.textContent = 'до ' + date;
    $('accLine').textContent = 'Подписка активна до ' + date;
  }
}

// ---- subscriptions card
function obSubs(listText) { showSubs(parseJSON(listText, [])); }

function showSubs(list) {
  const subs = Array.isArray(list) ? list.filter(s => s && typeof s === 'object') : [];
  const sel = $('subsSel');
  sel.textContent = '';
  $('cardSubs').classList.toggle('hide', subs.length === 0);
  for (const s of subs) {
    const o = document.createElement('option');
    const id = s.sub_id == null ? '' : String(s.sub_id);
    o.value = id;
    const until = typeof s.expiry === 'string' ? s.expiry.trim().split(/\s+/)[0] : '';
    o.textContent = (s.note || 'Подписка') + (until ? ' (до ' + until + ')' : '');
    if (id && SUB.includes(id)) o.selected = true;
    sel.appendChild(o);
  }
  sel.disabled = subs.length < 2;
  $('subsHint').textContent = subs.length >= 2
    ? 'У вас несколько подписок — выберите активную:'
    : 'Активная подписка (новые появятся здесь автоматически).';
}

async function pickSub(id) {
  const r = parseJSON(await go('goPickSub', id), {});
  const msg = $('subsMsg');
  if (!r.ok) { msg.textContent = ''; return; }
  msg.textContent = 'Подписка переключена';
  msg.className = 'ok';
  const sub = await go('goGetSub');
  if (typeof sub === 'string') SUB = sub;
  go('goSubInfo');
}

// ---- wiring
function wireAccount() {
  $('lgTg').addEventListener('click', () => {
    loginMsg('Откройте бота и нажмите «Start» — ждём подтверждения…');
    go('goTgLogin');
  });
  $('lgGoogle').addEventListener('click', () => loginWith('google', 'Google'));
  $('lgDiscord').addEventListener('click', () => loginWith('discord', 'Discord'));
  $('lgCodeBtn').addEventListener('click', loginByCode);
  $('lgCode').addEventListener('keydown', e => { if (e.key === 'Enter') loginByCode(); });
  $('nsTg').addEventListener('click', () => go('goOpenTopup', 'tg'));
  $('nsSite').addEventListener('click', () => go('goOpenTopup', 'site'));
  $('nsCheck').addEventListener('click', () => {
    $('nsStatus').textContent = 'Проверяю…';
    go('goRefreshSession');
  });
  $('nsLogout').addEventListener('click', signOut);
  $('accLogout').addEventListener('click', signOut);
  $('subsSel').addEventListener('change', e => pickSub(e.target.value));
  $('botOpen').addEventListener('click', e => go('goOpenURL', e.currentTarget.dataset.link));
}
wireAccount();
