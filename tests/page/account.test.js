'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser } = require('./harness');

after(closeBrowser);

const SIGNED_IN = { goGetSub: 'https://download.orbelline.test/sub/s2-link' };
const names = calls => calls.map(c => c.name);

const text = (P, sel) => P.page.textContent(sel);
const classes = (P, sel) => P.page.evaluate(s => [...document.querySelector(s).classList], sel);

test('sign-in buttons start their way of signing in and say what happens', () => withPage({}, async P => {
  for (const [button, call, args, msg] of [
    ['#lgTg', 'goTgLogin', [], 'Откройте бота и нажмите «Start» — ждём подтверждения…'],
    ['#lgGoogle', 'goOauthLogin', ['google'], 'Откроется браузер — подтвердите вход через Google. Ждём…'],
    ['#lgDiscord', 'goOauthLogin', ['discord'], 'Откроется браузер — подтвердите вход через Discord. Ждём…'],
  ]) {
    await P.clearCalls();
    await P.page.click(button);
    assert.deepEqual(await P.calls(), [{ name: call, args }], button);
    assert.equal(await text(P, '#lgMsg'), msg);
    assert.ok((await classes(P, '#lgMsg')).includes('dim'));
  }
  assert.equal(await P.page.getAttribute('#lgCode', 'maxlength'), '6');
  assert.equal(await P.page.getAttribute('#lgCode', 'inputmode'), 'numeric');
  assert.equal(await P.page.getAttribute('#lgCode', 'placeholder'), 'код из бота');
}));

test('a code shorter than 4 characters never reaches the application', () => withPage({}, async P => {
  for (const code of ['', '123', ' 12 ', '   ']) {
    await P.clearCalls();
    await P.page.fill('#lgCode', code);
    await P.page.click('#lgCodeBtn');
    assert.deepEqual(await P.calls(), [], JSON.stringify(code));
    assert.equal(await text(P, '#lgMsg'), 'Введите код из бота');
    assert.ok((await classes(P, '#lgMsg')).includes('bad'));
  }
  await P.page.fill('#lgCode', ' 4829 ');
  await P.page.press('#lgCode', 'Enter');
  assert.deepEqual(await P.calls(), [{ name: 'goLogin', args: ['4829'] }]);
  assert.equal(await text(P, '#lgMsg'), 'Проверяю код…');
  assert.ok(!(await classes(P, '#lgMsg')).includes('bad'));
}));

test('sign-in results: boot, inactive screen, or the error in red', () => withPage({}, async P => {
  await P.page.fill('#lgCode', '482913');
  await P.push('obLogin({"err":"неверный или просроченный код","ok":false})');
  assert.equal(await text(P, '#lgMsg'), 'неверный или просроченный код');
  assert.ok((await classes(P, '#lgMsg')).includes('bad'));
  await P.push('obLogin({"ok":false})');
  assert.equal(await text(P, '#lgMsg'), 'ошибка входа');
  await P.push('obLogin({"ok":false,"err":"вход не подтверждён в Telegram"})');
  assert.equal(await text(P, '#lgMsg'), 'вход не подтверждён в Telegram');

  await P.push('obLogin({"balance":100,"min_price":249,"nosub":true,"ok":false,"user_id":5})');
  assert.equal(await text(P, '#lgMsg'), '');
  assert.equal(await P.visible('#nosub'), true);
  assert.equal(await P.visible('#login'), false);

  await P.answer('goGetSub', SIGNED_IN.goGetSub);
  await P.clearCalls();
  await P.push('obLogin({"expiry":"15.01.2027 10:00","note":"Основная","ok":true,"sub":"x"})');
  await P.settle();
  assert.equal(await P.page.inputValue('#lgCode'), '');
  assert.ok(names(await P.calls()).includes('goServers'), 'the page booted again');
  assert.equal(await P.visible('#login'), false);
  assert.equal(await P.visible('#nosub'), false);
}));

test('inactive subscription: balance, account number and what is missing', () => withPage({}, async P => {
  const cases = [
    ['obNoSub({"balance":100,"user_id":-77})', '100', 'Аккаунт #77',
      'Не хватает 149 ₽ до минимальной подписки (249 ₽). Пополните баланс:'],
    ['obNoSub("{\\"balance\\":250.4,\\"min_price\\":199,\\"user_id\\":123456}")', '250', 'Аккаунт #123456',
      'Оформите подписку в боте или на сайте.'],
    ['obNoSub({"balance":40,"min_price":199})', '40', 'Ваш аккаунт',
      'Не хватает 159 ₽ до минимальной подписки (199 ₽). Пополните баланс:'],
    ['obNoSub("not json")', '0', 'Ваш аккаунт',
      'Не хватает 249 ₽ до минимальной подписки (249 ₽). Пополните баланс:'],
    ['obNoSub({"balance":249,"min_price":249,"user_id":0})', '249', 'Ваш аккаунт',
      'Оформите подписку в боте или на сайте.'],
  ];
  for (const [push, bal, acc, need] of cases) {
    await P.push(push);
    assert.equal(await text(P, '#nsBal'), bal, push);
    assert.equal(await text(P, '#nsAcc'), acc, push);
    assert.equal(await text(P, '#nsNeed'), need, push);
    assert.equal(await P.visible('#nosub'), true);
    assert.equal(await P.visible('#login'), false);
  }
  assert.match(await text(P, '#nosub .balbox'), /^БАЛАНС\s*249 ₽$/);
}));

test('inactive screen buttons: top-up, check, sign-out', () => withPage({ answers: { goHasToken: '1' } }, async P => {
  await P.push('obNoSub({"balance":0})');
  await P.clearCalls();
  await P.page.click('#nsTg');
  await P.page.click('#nsSite');
  assert.deepEqual(await P.calls(), [{ name: 'goOpenTopup', args: ['tg'] }, { name: 'goOpenTopup', args: ['site'] }]);
  await P.clearCalls();
  await P.page.click('#nsCheck');
  assert.equal(await text(P, '#nsStatus'), 'Проверяю…');
  assert.deepEqual(names(await P.calls()), ['goRefreshSession']);
  // The check confirms the session: the page starts over.
  await P.answer('goGetSub', SIGNED_IN.goGetSub);
  await P.clearCalls();
  await P.push('obSessionOk()');
  await P.settle();
  assert.equal(await P.visible('#nosub'), false);
  assert.ok(names(await P.calls()).includes('goServers'));

  await P.push('obNoSub({})');
  await P.clearCalls();
  await P.page.click('#nsLogout');
  assert.deepEqual(names(await P.calls()), ['goLogout']);
  assert.equal(await P.visible('#login'), true);
  assert.equal(await P.visible('#nosub'), false);
  assert.equal(await P.page.evaluate(() => SUB), '');
}));

test('byte amounts', () => withPage({}, async P => {
  const got = await P.page.evaluate(() => [
    1610612736, 10.4 * 1073741824, 100, 0, -5, null, undefined, 1073741824, 1073741823, 5 * 1048576, 9.94 * 1073741824,
  ].map(fmtBytes));
  assert.deepEqual(got, ['1.5 ГБ', '10 ГБ', '1 МБ', '0 ГБ', '0 ГБ', '0 ГБ', '0 ГБ', '1.0 ГБ', '1024 МБ', '5 МБ', '9.9 ГБ']);
}));

test('usage box and account card from the traffic figures', () => withPage({ answers: SIGNED_IN }, async P => {
  assert.equal(await text(P, '#usageTx'), 'Загрузка…');
  const box = () => P.page.evaluate(() => {
    const bar = document.getElementById('usageBar');
    return {
      tx: document.getElementById('usageTx').textContent,
      bold: document.querySelector('#usageTx b') ? document.querySelector('#usageTx b').textContent : null,
      exp: document.getElementById('usageExp').textContent,
      width: bar.style.width,
      opacity: bar.style.opacity,
    };
  });
  await P.push('obSubInfo({"ok":false})');
  assert.deepEqual(await box(), { tx: 'Подписка активна', bold: null, exp: '', width: '0px', opacity: '1' });
  assert.equal(await text(P, '#accLine'), 'Вы вошли через Telegram');

  await P.push('obSubInfo({"expire":0,"ok":true,"total":4294967296,"used":1073741824})');
  assert.deepEqual(await box(), { tx: '1.0 ГБ из 4.0 ГБ', bold: '1.0 ГБ', exp: '', width: '25%', opacity: '1' });

  await P.push('obSubInfo({"expire":0,"ok":true,"total":1000,"used":5000})');
  assert.equal((await box()).width, '100%', 'never past full');

  const expire = Date.UTC(2027, 0, 15, 12) / 1000;
  await P.push(`obSubInfo({"expire":${expire},"ok":true,"total":0,"used":157286400})`);
  const date = await P.page.evaluate(e => new Date(e * 1000).toLocaleDateString('ru-RU'), expire);
  assert.equal(date, '15.01.2027');
  assert.deepEqual(await box(), { tx: '150 МБ использовано · безлимит', bold: '150 МБ', exp: 'до ' + date, width: '100%', opacity: '0.3' });
  assert.equal(await text(P, '#accLine'), 'Подписка активна до ' + date);
  await P.push('obSubInfo()');
  assert.equal((await box()).tx, 'Подписка активна');
}));

const TWO = [
  { sub_id: 's1', uuid: 'k1', sub_url: 'https://download.orbelline.test/sub/s1-link', note: 'Основная', expiry: '15.01.2027 10:00' },
  { sub_id: 's2', uuid: 'k2', sub_url: 'https://download.orbelline.test/sub/s2-link', note: '', expiry: '01.03.2027' },
];

test('subscriptions card: hidden while empty, one disabled, several to choose from', () =>
  withPage({ answers: { ...SIGNED_IN, goRefreshSubs: JSON.stringify([TWO[0]]) } }, async P => {
    const card = () => P.page.evaluate(() => ({
      shown: !document.getElementById('cardSubs').classList.contains('hide'),
      hint: document.getElementById('subsHint').textContent,
      disabled: document.getElementById('subsSel').disabled,
      options: [...document.querySelectorAll('#subsSel option')].map(o => [o.value, o.textContent, o.selected]),
    }));
    assert.deepEqual(await card(), {
      shown: true, hint: 'Активная подписка (новые появятся здесь автоматически).', disabled: true,
      options: [['s1', 'Основная (до 15.01.2027)', true]],
    });
    await P.push('obSubs("[]")');
    assert.equal((await card()).shown, false);
    await P.push('obSubs(' + JSON.stringify(JSON.stringify(TWO)) + ')');
    assert.deepEqual(await card(), {
      shown: true, hint: 'У вас несколько подписок — выберите активную:', disabled: false,
      options: [['s1', 'Основная (до 15.01.2027)', false], ['s2', 'Подписка (до 01.03.2027)', true]],
    });
    await P.push('obSubs("not json")');
    assert.equal((await card()).shown, false);

    await P.page.evaluate(() => nav('settings'));
    await P.push('obSubs(' + JSON.stringify(JSON.stringify(TWO)) + ')');
    await P.answer('goPickSub', '{"note":"Основная","ok":true}');
    await P.answer('goGetSub', TWO[0].sub_url);
    await P.clearCalls();
    await P.page.selectOption('#subsSel', 's1');
    await P.settle();
    assert.deepEqual(await P.calls(), [
      { name: 'goPickSub', args: ['s1'] }, { name: 'goGetSub', args: [] }, { name: 'goSubInfo', args: [] }]);
    assert.equal(await text(P, '#subsMsg'), 'Подписка переключена');
    assert.ok((await classes(P, '#subsMsg')).includes('ok'));
    assert.equal(await P.page.evaluate(() => SUB), TWO[0].sub_url);

    await P.answer('goPickSub', '{"ok":false}');
    await P.clearCalls();
    await P.page.selectOption('#subsSel', 's2');
    await P.settle();
    assert.deepEqual(names(await P.calls()), ['goPickSub']);
  }));

test('account card signs out, bot card opens the bot', () => withPage({ answers: SIGNED_IN }, async P => {
  await P.page.evaluate(() => nav('settings'));
  const label = await text(P, '#botOpen');
  assert.match(label, /^Открыть @\w+$/);
  await P.clearCalls();
  await P.page.click('#botOpen');
  const [open] = await P.calls();
  assert.equal(open.name, 'goOpenURL');
  assert.match(open.args[0], /^https:\/\/\S+$/);
  assert.ok(open.args[0].endsWith('/' + label.slice('Открыть @'.length)), open.args[0]);

  await P.clearCalls();
  await P.page.click('#accLogout');
  assert.deepEqual(names(await P.calls()), ['goLogout']);
  assert.equal(await P.visible('#login'), true);
  assert.equal(await P.page.evaluate(() => SUB), '');
  assert.equal(await P.visible('#speed'), false);
}));
