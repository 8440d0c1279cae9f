'use strict';
// Split-traffic picker, server tests and map.

function enterSplit() {}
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

function obApps(list) {}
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
