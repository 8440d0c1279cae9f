'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('./harness');
const { closeBrowser } = harness;

after(closeBrowser);

const SUBKEY = 'https://download.orbelline.test/sub/s2-link';
const SIGNED_IN = { goGetSub: SUBKEY };

// Every page here starts signed in.
const withPage = (opts, fn) => harness.withPage({ ...opts, answers: { ...SIGNED_IN, ...(opts.answers || {}) } }, fn);
const text = (P, sel) => P.page.textContent(sel);
const status = P => text(P, '#cpStatus');
const toastText = P => text(P, '#toastTx');
const v = (P, expr) => P.page.evaluate(expr);
const res = o => 'obConnRes(' + JSON.stringify(o) + ')';
const ON = (idx, exit = '203.0.113.7', mode = 'tun') => ({ on: true, idx, exit, mode });
const OFF = { on: false, idx: -1, exit: '', mode: 'tun' };

// Connects to the first country's Reality way and lands in "Подключено".
async function connected(P, exit = '203.0.113.7') {
  await P.page.click('#ways .way[data-i="0"]');
  await P.page.click('#power');
  const req = await v(P, () => busyReq);
  await P.push(res({ req, ok: true, idx: 0, exit, st: ON(0, exit) }));
  await P.run(800);
  return req;
}

test('plural of the ways and the speed units', () => withPage({}, async P => {
  const words = await v(P, () => [1, 3, 11, 22, 5, 21, 12, 104, 111, 0].map(waysWord));
  assert.deepEqual(words, ['способ', 'способа', 'способов', 'способа', 'способов', 'способ', 'способов', 'способа', 'способов', 'способов']);
  const rates = await v(P, () => [0, 1023, 1024, 131071, 131072, 1250000].map(fmtRate));
  assert.deepEqual(rates, ['0 Б/с', '1023 Б/с', '1 КБ/с', '128 КБ/с', '1.0 Мбит', '10.0 Мбит']);
  assert.match(await text(P, '#clist .crow[data-ci="0"] .cways'), /^1 способ подключения$/);
}));

test('boot selects the first country, nothing connected', () => withPage({}, async P => {
  assert.equal(await text(P, '#cpName'), 'Германия');
  assert.equal(await status(P), 'Отключено');
  assert.equal(await text(P, '#cpSub'), '');
  assert.equal(await P.visible('#speed'), false);
}));

test('which binding each button calls', () => withPage({}, async P => {
  for (const [prep, button, name, args] of [
    [async () => {}, '#power', 'goAutoConnectIn', [SUBKEY, 'tun', 'de', 1]],
    [() => P.page.click('#ways .way[data-i="0"]'), '#power', 'goConnect', [SUBKEY, 0, 'tun', 2]],
    // A way offered in both modes stays selected across the switch.
    [() => P.page.click('#modeProxy'), '#power', 'goConnect', [SUBKEY, 0, 'proxy', 3]],
    [() => P.page.click('#ways .way:first-child'), '#power', 'goAutoConnectIn', [SUBKEY, 'proxy', 'de', 4]],
    [async () => {}, '#autoBtn', 'goAutoConnect', [SUBKEY, 'proxy', 5]],
  ]) {
    await prep();
    await P.clearCalls();
    await P.page.click(button);
    assert.deepEqual((await P.calls(name)).map(c => c.args), [args], name);
    const req = await v(P, () => busyReq);
    await P.push(res({ req, ok: false, off: true, st: OFF }));
  }
  // Without a key the command never leaves the page.
  await P.page.evaluate(() => { SUB = '  '; });
  await P.clearCalls();
  await P.page.click('#power');
  assert.equal(await toastText(P), 'Сначала войдите через Telegram');
  assert.deepEqual(await P.calls('goAutoConnectIn'), []);
}));

test('second click: ignored within 700 ms, then one cancel, then nothing', () => withPage({}, async P => {
  await P.page.click('#power');
  assert.equal(await status(P), 'Подключение… (ещё раз — отмена)');
  await P.run(300);
  await P.page.click('#power');
  assert.equal(await P.count('goCancelConnect'), 0);
  assert.equal(await P.count('goAutoConnectIn'), 1);
  await P.run(500);
  await P.page.click('#power');
  assert.equal(await P.count('goCancelConnect'), 1);
  assert.equal(await status(P), 'Отмена…');
  await P.page.click('#power');
  await P.page.click('#autoBtn');
  assert.equal(await P.count('goCancelConnect'), 1);
  assert.equal(await P.count('goAutoConnect'), 0);
  await P.push(res({ req: 1, ok: false, cancelled: true, err: 'отменено', st: OFF }));
  assert.equal(await status(P), 'Отменено');
  assert.equal(await v(P, () => busyReq), 0);
}));

test('results that are not for the awaited command are ignored', () => withPage({}, async P => {
  await P.page.click('#power');
  for (const r of [
    { req: 7, ok: true, idx: 0, exit: '1.1.1.1', st: ON(0, '1.1.1.1') },   // another command
    { ok: true, idx: 0, exit: '1.1.1.1', st: ON(0, '1.1.1.1') },            // engine event while awaited
  ]) {
    await P.push(res(r));
    assert.equal(await v(P, () => busyReq), 1, JSON.stringify(r));
    assert.equal(await status(P), 'Подключение… (ещё раз — отмена)');
  }
  await P.push(res({ req: 1, ok: true, idx: 0, exit: '1.1.1.1', st: ON(0, '1.1.1.1') }));
  assert.equal(await status(P), 'Подключено');
  assert.equal(await text(P, '#cpSub'), 'напрямую · выход 1.1.1.1');
  assert.equal(await toastText(P), 'Подключено: Германия · выход 1.1.1.1');
}));

test('command results and what the panel says', async t => {
  const cases = [
    { name: 'failure, nothing up', r: { ok: false, err: 'сервер не ответил', st: OFF },
      status: 'Отключено', toast: 'сервер не ответил', conn: false },
    { name: 'failure without text', r: { ok: false, st: null },
      status: 'Отключено', toast: 'не удалось', conn: false },
    { name: 'conflict', r: { ok: false, err: 'x', conflict: 'AmneziaVPN', st: OFF },
      status: 'Отключено', conn: false,
      bar: '⚠ Мешает: AmneziaVPN — трафик пошёл мимо VPN. Отключите эту программу и попробуйте снова.' },
    { name: 'failed, old tunnel runs', before: true, r: { ok: false, err: 'порт не открылся', st: ON(0, '203.0.113.7') },
      status: 'Подключено', toast: 'порт не открылся — прежнее подключение работает', conn: true },
    { name: 'cancelled, old tunnel runs', before: true, r: { ok: false, cancelled: true, st: ON(0, '203.0.113.7') },
      status: 'Подключено', toast: 'Отменено. Прежнее подключение работает.', conn: true },
    { name: 'no st: ok decides', r: { ok: true, idx: 0, exit: '5.5.5.5' },
      status: 'Подключено', toast: 'Подключено: Германия · выход 5.5.5.5', conn: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => withPage({}, async P => {
      if (c.before) await connected(P);
      await P.page.click('#modeProxy');
      await P.page.click('#ways .way[data-i="0"]');
      await P.page.click('#power');
      const req = await v(P, () => busyReq);
      assert.ok(req > 0);
      await P.push(res({ req, ...c.r }));
      assert.equal(await status(P), c.status);
      if (c.toast) assert.equal(await toastText(P), c.toast);
      if (c.bar) assert.equal(await text(P, '#conflict'), c.bar);
      assert.equal(await v(P, () => conn), c.conn);
      assert.equal(await v(P, () => busyReq), 0);
    }));
  }
});

test('the same button disconnects the connected way', () => withPage({}, async P => {
  await connected(P);
  await P.clearCalls();
  await P.page.click('#power');
  assert.equal(await status(P), 'Отключение…');
  assert.deepEqual((await P.calls('goDisconnect')).map(c => c.args), [[2]]);
  // The same way in the other mode connects anew instead.
  await P.push(res({ req: 2, ok: true, off: true, st: OFF }));
  assert.equal(await status(P), 'Отключено');
  assert.equal(await P.visible('#speed'), false);
}));

test('an automatic connect landing in another country moves the selection there', () => withPage({}, async P => {
  await P.page.click('#autoBtn');
  assert.equal(await status(P), 'Подбираю лучший сервер… (ещё раз — отмена)');
  await P.push(res({ req: 1, ok: true, idx: 1, exit: '198.51.100.2', st: ON(1, '198.51.100.2') }));
  assert.equal(await v(P, () => selC), 1);
  assert.equal(await text(P, '#cpName'), 'Нидерланды');
  assert.equal(await status(P), 'Подключено');
  assert.equal(await text(P, '#cpSub'), 'быстрый · выход 198.51.100.2');
  assert.equal(await text(P, '#clist .crow[data-ci="1"] .cbadge'), '● подключено');
  assert.equal(await v(P, () => autoSel), true);
  // Back on the other country the button offers to move.
  await P.page.click('#clist .crow[data-ci="0"]');
  assert.equal(await status(P), 'Подключиться сюда');
}));

test('a lost answer is made good on the second idle poll', () => withPage({}, async P => {
  await P.page.click('#ways .way[data-i="0"]');
  await P.page.click('#power');
  await P.answer('goConnState', '{"busy":true}');
  await P.run(5000);
  await P.answer('goConnState', JSON.stringify({ busy: false, ...ON(0, '192.0.2.9') }));
  await P.run(5000);
  assert.equal(await v(P, () => busyReq), 1, 'one idle poll is not enough');
  await P.run(5000);
  assert.equal(await v(P, () => busyReq), 0);
  assert.equal(await status(P), 'Подключено');
  assert.equal(await text(P, '#cpSub'), 'напрямую · выход 192.0.2.9');
}));

test('a rejected command call reconciles at once', () => withPage({ answers: { goConnect: { reject: true } } }, async P => {
  await P.page.click('#ways .way[data-i="0"]');
  await P.page.click('#power');
  await P.settle();
  assert.equal(await v(P, () => busyReq), 0);
  assert.equal(await status(P), 'Отключено');
}));

test('the poll follows the application when no command is awaited', () => withPage({}, async P => {
  await P.answer('goConnState', JSON.stringify({ busy: false, ...ON(0, '192.0.2.1') }));
  await P.run(5000);
  assert.equal(await status(P), 'Подключено');
  await P.answer('goConnState', JSON.stringify({ busy: false, ...ON(0, '192.0.2.1'), stalled: true }));
  await P.run(5000);
  assert.equal(await status(P), 'Подключено, но связь не отвечает');
  await P.push('obConnState({"recovering":true})');
  assert.equal(await status(P), 'Восстановление связи…');
  await P.answer('goConnState', JSON.stringify({ busy: false, ...OFF }));
  await P.run(5000);
  assert.equal(await status(P), 'Отключено');
}));

test('supervision: stall, switch, fail-closed and reconnection as the application pushes them', () => withPage({}, async P => {
  await connected(P);
  await P.push('obConnState({"stalled":true})');
  assert.equal(await status(P), 'Подключено, но связь не отвечает');
  assert.equal(await toastText(P), 'VPN включён, но связь через него не отвечает. Если она не вернётся, приложение само подберёт рабочий сервер.');
  // The switch announces itself; the recovering state that follows keeps that news.
  await P.push('toast("Связь через VPN пропала — переключаюсь на рабочий сервер…","#e0b34a")');
  await P.push('obConnState({"recovering":true})');
  assert.equal(await status(P), 'Восстановление связи…');
  assert.equal(await toastText(P), 'Связь через VPN пропала — переключаюсь на рабочий сервер…');
  assert.ok(await v(P, () => !document.getElementById('power').classList.contains('on')));
  // Switched: a quiet engine result, then the application's own toast.
  await P.push(res({ ok: true, idx: 1, exit: '203.0.113.20', quiet: true, st: ON(1, '203.0.113.20') }));
  await P.push('toast("Связь пропала — подключение восстановлено: Швеция","var(--ok)")');
  assert.equal(await status(P), 'Подключено');
  assert.deepEqual(await v(P, () => [conn, connI, recovering, stalled]), [true, 1, false, false]);
  assert.equal(await toastText(P), 'Связь пропала — подключение восстановлено: Швеция');
  // A core died: the tunnel is shown down at once; reconnection brings it back.
  await P.push(res({ ok: false, off: true }));
  assert.equal(await v(P, () => conn), false);
  assert.notEqual(await status(P), 'Подключено');
  await P.push(res({ ok: true, idx: 1, exit: '203.0.113.20', st: ON(1, '203.0.113.20') }));
  await P.push('toast("VPN восстановлен автоматически.","var(--ok)")');
  assert.equal(await status(P), 'Подключено');
  assert.equal(await toastText(P), 'VPN восстановлен автоматически.');
}));

test('ways for the mode', () => withPage({}, async P => {
  await P.page.click('#clist .crow[data-ci="1"]');
  assert.deepEqual(await P.page.$$eval('#ways .way .wname', e => e.map(x => x.textContent)), ['Авто', 'Быстрый']);
  await P.page.click('#modeProxy');
  assert.equal(await text(P, '#ways'), 'нет способов подключения для этого режима');
  assert.equal(await v(P, () => selI), -1);
}));

test('ping button: disabled without the binding, the result with it', async t => {
  await t.test('missing', () => withPage({ missing: ['goPing'] }, async P => {
    assert.equal(await P.page.isDisabled('#pingBtn'), true);
    assert.equal(await P.page.getAttribute('#pingBtn', 'title'), 'Недоступно в этой версии приложения');
    await P.page.click('#pingBtn', { force: true });
    assert.equal(await text(P, '#pingRes'), '');
  }));
  await t.test('present', () => withPage({}, async P => {
    await P.page.click('#pingBtn');
    assert.equal(await text(P, '#pingRes'), '…');
    assert.deepEqual((await P.calls('goPing')).map(c => c.args), [[0]]);
    await P.push('obPingRes({"ok":true,"ms":42})');
    assert.equal(await text(P, '#pingRes'), '· 42 ms');
    await P.push('obPingRes({"ok":false,"ms":-1})');
    assert.equal(await text(P, '#pingRes'), '· н/д');
  }));
});

test('pings, loads and conflict reports', () => withPage({}, async P => {
  await P.push('obPing(0, 55, true)');
  await P.push('obPing(1, 0, false)');
  assert.equal(await text(P, '#clist .crow[data-ci="0"] .chip'), '55 мс');
  assert.equal(await text(P, '#clist .crow[data-ci="1"] .chip'), 'n/a');
  assert.equal(await P.page.getAttribute('#clist .crow[data-ci="0"] .lbar', 'title'), 'измеряю загрузку…');
  await P.push('obLoad(0, 45, 30, true)');
  await P.push('obLoad(1, 0, -1, false)');
  assert.equal(await P.page.getAttribute('#clist .crow[data-ci="0"] .lbar', 'title'), 'Загрузка ~45% · 30 мс');
  assert.equal(await P.page.getAttribute('#clist .crow[data-ci="1"] .lbar', 'title'), 'сервер недоступен');
  await P.push('obConflicts({"hard":["WireGuard","OpenVPN"],"soft":["Zapret"]})');
  assert.equal(await P.page.innerText('#conflict'),
    '🔴 Подключён другой VPN: WireGuard, OpenVPN — отключите его, иначе наш не заработает (трафик пойдёт мимо).\n'
    + 'ℹ Запущен Zapret — обычно не мешает, под нашим VPN он просто не нужен.');
  await P.push('obConflicts({"hard":[],"soft":[]})');
  assert.equal(await P.visible('#conflict'), false);
}));

test('extra ways stay folded until asked for, selected or connected', () => withPage({
  answers: { goServers: JSON.stringify({ countries: [{ key: 'fi', name: 'Финляндия', cc: 'fi', protos: [
    { i: 0, label: 'Reality', proto: 'reality', modes: 'both', kind: '' },
    { i: 1, label: 'Trojan', proto: 'trojan', modes: 'both', kind: '' },
    { i: 2, label: 'gRPC', proto: 'grpc', modes: 'proxy', kind: '' },
    { i: 3, label: 'Via', proto: 'vless', modes: 'tun', kind: 'smart' }] }], test: [] }) },
}, async P => {
  const ways = () => P.page.$$eval('#ways > *', e => e.map(x => x.querySelector('.wname') ? x.querySelector('.wname').textContent : x.textContent));
  assert.deepEqual(await ways(), ['Авто', 'Напрямую', 'Умные маршруты', 'ещё способы: 1']);
  await P.page.click('#ways .waystoggle');
  assert.deepEqual(await ways(), ['Авто', 'Напрямую', 'Умные маршруты', 'Trojan', 'скрыть дополнительные способы']);
  await P.page.click('#ways .way[data-i="1"]');
  await P.page.click('#ways .waystoggle');
  assert.deepEqual(await ways(), ['Авто', 'Напрямую', 'Умные маршруты', 'Trojan', 'ещё способы: 1'], 'the selected extra way stays');
  // Proxy mode: the smart way is TUN-only, gRPC appears among the extras.
  await P.page.click('#modeProxy');
  assert.equal(await P.page.evaluate(() => selI), 1);
  await P.page.click('#ways .way[data-i="1"]');
  await P.page.click('#power');
  await P.push(res({ req: 1, ok: true, idx: 1, exit: '192.0.2.5', st: ON(1, '192.0.2.5', 'proxy') }));
  await P.page.click('#ways .way[data-i="0"]');
  assert.equal(await P.page.textContent('#ways .way[data-i="1"] .wmark'), '●', 'the connected extra way stays with its mark');
  assert.equal(await P.page.getAttribute('#ways .way[data-i="1"] .wmark', 'title'), 'Сейчас подключено этим способом');
  assert.equal(await P.page.textContent('#cpSub'), 'trojan · выход 192.0.2.5');
}));

test('search, speed read-out and the browsing warning', () => withPage({ answers: { goSpeed: '{"dl":200000,"ul":2048}' } }, async P => {
  await P.page.fill('#search', 'НИД');
  assert.deepEqual(await P.page.$$eval('#clist .cname', e => e.map(x => x.textContent)), ['Нидерланды']);
  await P.page.fill('#search', '');
  await connected(P);
  await P.run(1500);
  assert.equal(await text(P, '#spDl'), '↓ 1.6 Мбит');
  assert.equal(await text(P, '#spUl'), '↑ 2 КБ/с');
  assert.equal(await P.visible('#speed'), true);
  await P.push('obBrowseWarn()');
  assert.equal(await toastText(P), 'Подключено, но сайты не грузятся — нажмите «Автоматический сервер»');
  assert.equal(await text(P, '#conflict'),
    '⚠ Подключено, но заграничные сайты не открываются. Нажмите «Автоматический сервер» или выберите способ подключения «Умные маршруты».');
  await P.push(res({ ok: false, err: 'ядро упало', st: OFF }));
  assert.equal(await status(P), 'Отключено');
  assert.equal(await P.visible('#speed'), false);
  assert.equal(await text(P, '#spDl'), '');
}));

test('a tunnel whose desktop proxy could not be set never reads as plainly connected', async t => {
  const W = 'Системный прокси не включился — браузеры идут мимо VPN.';
  const WARNED = 'Подключено, но браузеры идут мимо VPN';
  await t.test('from the command result, with and without the state', () => withPage({}, async P => {
    for (const r of [{ ok: true, idx: 0, exit: '5.5.5.5', warn: W, st: { ...ON(0, '5.5.5.5', 'proxy'), warn: W } },
                     { ok: true, idx: 0, exit: '5.5.5.5', warn: W }]) {
      await P.page.click('#modeProxy');
      await P.page.click('#ways .way[data-i="0"]');
      await P.page.click('#power');
      const req = await v(P, () => busyReq);
      await P.push(res({ req, ...r }));
      assert.equal(await status(P), WARNED);
      assert.equal(await toastText(P), W);
      assert.equal(await P.page.getAttribute('#cpStatus', 'title'), W);
      // Disconnected: nothing of the warning stays.
      await P.page.click('#power');
      await P.push(res({ req: await v(P, () => busyReq), ok: true, off: true, st: { ...OFF, mode: 'proxy' } }));
      assert.equal(await status(P), 'Отключено');
      assert.equal(await v(P, () => connWarn), '');
    }
  }));
  await t.test('from the poll: a lost answer, then the state changing under the page', () => withPage({}, async P => {
    await P.page.click('#modeProxy');
    await P.page.click('#ways .way[data-i="0"]');
    await P.page.click('#power');
    await P.answer('goConnState', JSON.stringify({ busy: false, ...ON(0, '192.0.2.9', 'proxy'), warn: W }));
    await P.run(10000);
    assert.equal(await v(P, () => busyReq), 0);
    assert.equal(await status(P), WARNED);
    assert.equal(await toastText(P), W);
    // A later connect set the proxy after all: the poll clears the warning.
    await P.answer('goConnState', JSON.stringify({ busy: false, ...ON(0, '192.0.2.9', 'proxy') }));
    await P.run(5000);
    assert.equal(await status(P), 'Подключено');
    await P.answer('goConnState', JSON.stringify({ busy: false, ...ON(0, '192.0.2.9', 'proxy'), warn: W }));
    await P.run(5000);
    assert.equal(await status(P), WARNED);
  }));
});

test('a binding the application lacks is logged once and a command says so', () => withPage({ missing: ['goAutoConnect', 'goConflicts'] }, async P => {
  await P.run(2000);
  const logged = async () => (await P.calls('goJsError')).map(c => c.args[0]);
  const atBoot = 'нет функций приложения, их элементы отключены: goAutoConnect';
  // At boot the control's binding is named; a read the page polls: one log line, no toast.
  assert.deepEqual(await logged(), [atBoot, 'нет функции приложения: goConflicts']);
  assert.equal(await P.visible('#toast.show'), false);
  // The control is disabled with the reason and pressing it starts nothing.
  assert.equal(await P.page.isDisabled('#autoBtn'), true);
  assert.equal(await P.page.getAttribute('#autoBtn', 'title'), 'Недоступно в этой версии приложения');
  await P.page.click('#autoBtn', { force: true });
  await P.settle();
  assert.equal(await v(P, () => busyReq), 0);
  // A command reached some other way still says so, and is logged once.
  for (let round = 0; round < 2; round++) {
    await P.page.evaluate(() => { go('goAutoConnect', 'k', 'tun', 1); });
    await P.settle();
    assert.equal(await toastText(P), 'Эта функция недоступна в этой версии приложения (goAutoConnect)');
    assert.equal(await P.visible('#toast.show'), true);
    await P.run(4000);
  }
  assert.deepEqual(await logged(), [atBoot, 'нет функции приложения: goConflicts', 'нет функции приложения: goAutoConnect']);
}));

test('server tests: a run, its results, a single card and a key error', () => withPage({ answers: { goServers: JSON.stringify({
  countries: harness.CATALOGUE.countries,
  test: [{ i: 0, name: '🇩🇪 Германия — Reality', group: 'Прямые', proto: 'reality' },
    { i: 1, name: '🇸🇪 Швеция — Hysteria2', group: 'Прямые', proto: 'hysteria2' },
    { i: 2, name: '🇵🇱 Польша — умные маршруты (VLESS/Reality :443)', group: 'Умные маршруты', proto: 'reality' }],
  version: '1' }) } }, async P => {
  await P.page.click('#navSettings');
  await P.page.click('#testOpen');
  assert.equal(await P.visible('#sec-test'), true);
  const chip = i => text(P, `#testBody .tcard[data-i="${i}"] .tchip`);
  assert.deepEqual(await P.page.$$eval('#testBody .lbl', els => els.map(e => e.textContent)),
    ['Напрямую', 'Умные маршруты — через промежуточный узел']);
  assert.equal(await text(P, '#testBody .tcard[data-i="2"] .tdesc'), 'Reality');
  await P.clearCalls();
  await P.page.click('#testRun');
  assert.deepEqual((await P.calls('goTest')).map(c => c.args), [[SUBKEY]]);
  await P.page.click('#testRun');
  assert.equal(await P.count('goTest'), 1, 'ignored while running');
  await P.push('obTestRunning(0)');
  await P.push('obTestRunning(1)');
  assert.equal(await chip(0), 'проверка…');
  assert.equal(await text(P, '#testStatus'), '0/3 · ✓0 ✕0  ·  проверяю: 🇩🇪 Германия Reality · 🇸🇪 Швеция Hysteria2');
  await P.push('obTestResult(' + JSON.stringify({ i: 0, ok: true, portOk: true, exit: '1.2.3.4', ms: 0, err: '', mbit: 41, sites: '6/6', siteOk: true, proto: 'Reality', route: 'прямой' }) + ')');
  await P.push('obTestResult(' + JSON.stringify({ i: 1, ok: false, portOk: false, exit: '', ms: 0, err: 'x', mbit: 0, sites: '', siteOk: false, proto: 'Hysteria2', route: 'прямой' }) + ')');
  assert.equal(await chip(0), '✓ — · 41 Мбит · сайты 6/6 · Reality');
  assert.equal(await chip(1), '✕ порт закрыт');
  assert.equal(await text(P, '#testStatus'), '2/3 · ✓1 ✕1');
  await P.push('obTestResult(' + JSON.stringify({ i: 2, ok: false, portOk: true, exit: '', ms: 5, err: 'туннель не встал', mbit: 0, sites: '', siteOk: false, proto: 'Reality', route: 'умный' }) + ')');
  await P.push('obTestDone(1,3)');
  assert.equal(await chip(2), '✕ туннель не встал');
  assert.equal(await text(P, '#testStatus'), 'Готово: 1 из 3 рабочих · ✕ 2');
  assert.equal(await toastText(P), 'Готово: 1 из 3 рабочих');
  assert.equal(await text(P, '#testRun .tl'), 'Проверить серверы');
  // One card on its own.
  await P.page.click('#testBody .tcard[data-i="1"]');
  assert.deepEqual((await P.calls('goTestOne')).map(c => c.args), [[SUBKEY, 1]]);
  assert.equal(await chip(1), 'проверка…');
  await P.page.click('#testRun');
  await P.push('obTestErr("ключ не найден")');
  assert.equal(await toastText(P), 'ключ не найден');
  assert.equal(await text(P, '#testRun .tl'), 'Проверить серверы');
}));
