'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, withPage, closeBrowser, SIGNED_IN, openSettings, checkSwitchShowsSetting } = require('./harness');

after(closeBrowser);

test('the kill-switch switch shows the stored setting: only "1" is on, a failed read is off', () =>
  checkSwitchShowsSetting('goKillSwitchState', '#cardKill', '#sw-killSwitch'));

test('turning the kill switch on and off writes the setting and says so', () =>
  withPage({ answers: { ...SIGNED_IN, goKillSwitchState: '0' } }, async P => {
    await openSettings(P);
    await P.clearCalls();
    await P.page.click('#cardKill .sw');
    await P.settle();
    assert.deepEqual(await P.calls('goKillSwitch'), [{ name: 'goKillSwitch', args: ['1'] }]);
    assert.equal(await P.page.textContent('#toastTx'), 'Kill switch включён — без VPN интернета не будет');
    assert.equal(await P.page.isChecked('#sw-killSwitch'), true);

    // The application could not block (no administrator rights): its message replaces ours.
    await P.push('toast("Kill switch не включён: нужны права администратора (запустите Orbelline от root)",\'var(--bad)\')');
    assert.equal(await P.page.textContent('#toastTx'),
      'Kill switch не включён: нужны права администратора (запустите Orbelline от root)');

    await P.clearCalls();
    await P.page.click('#cardKill .sw');
    await P.settle();
    assert.deepEqual(await P.calls('goKillSwitch'), [{ name: 'goKillSwitch', args: ['0'] }]);
    assert.equal(await P.page.textContent('#toastTx'), 'Kill switch выключен');
    assert.equal(await P.page.isChecked('#sw-killSwitch'), false);
  }));

test('the zapret switch shows the stored setting: only "1" is on, a failed read is off', () =>
  checkSwitchShowsSetting('goZapretPauseState', '#cardZapret', '#sw-zapret'));

test('turning the zapret switch on and off writes the setting and says so', () =>
  withPage({ answers: { ...SIGNED_IN, goZapretPauseState: '0' } }, async P => {
    await openSettings(P);
    for (const [arg, msg] of [['1', '«Запрет» будет выключаться на время VPN'], ['0', '«Запрет» больше не трогаем на время VPN']]) {
      await P.clearCalls();
      await P.page.click('#cardZapret .sw');
      await P.settle();
      assert.deepEqual(await P.calls('goZapretPause'), [{ name: 'goZapretPause', args: [arg] }]);
      assert.equal(await P.page.textContent('#toastTx'), msg);
      assert.equal(await P.page.isChecked('#sw-zapret'), arg === '1');
    }
  }));

// Switches that are on unless the stored answer is "0": a failed read is on.
const ON_UNLESS_ZERO = [['0', false], [' 0\n', false], ['1', true], ['', true], ['false', true],
  [{ reject: true }, true], [{ throw: true }, true]];

for (const [binding, card, sw] of [
  ['goAutoSwitchState', '#cardAuto', '#sw-autoSwitch'],
  ['goMapTabState', '#cardMap', '#sw-mapTab'],
  ['goFragState', '#cardFrag', '#sw-frag'],
]) {
  test(`${sw} is on unless the stored setting is "0"; a failed read is on`, () =>
    checkSwitchShowsSetting(binding, card, sw, ON_UNLESS_ZERO));
}

test('the effects switch shows the stored setting: only "1" is on, a failed read is off', () =>
  checkSwitchShowsSetting('goPerfState', '#cardPerf', '#sw-perf'));

// name, stored answer that shows it off, set binding, message on, message off.
const WRITES = [
  ['autoSwitch', 'goAutoSwitchState', 'goSetAutoSwitch',
    'Приложение само переключит сервер, если связь пропадёт', 'Автоматическая смена сервера выключена'],
  ['perf', 'goPerfState', 'goSetPerf', 'Эффекты выключены — меньше нагрузка на ЦП', 'Эффекты включены'],
  ['mapTab', 'goMapTabState', 'goSetMapTab', '«Карта» снова в меню', '«Карта» убрана из меню'],
  ['frag', 'goFragState', 'goSetFrag', 'Фрагментация включена — применится после переподключения',
    'Фрагментация выключена — применится после переподключения'],
];

test('turning the new switches on and off writes the setting and says so in the accent or dim colour', async () => {
  for (const [name, state, binding, msgOn, msgOff] of WRITES) {
    await withPage({ answers: { ...SIGNED_IN, [state]: '0' }, fx: 'on' }, async P => {
      await openSettings(P);
      const sw = '#sw-' + name;
      assert.equal(await P.page.isChecked(sw), false, name);
      for (const [arg, msg, colour] of [['1', msgOn, 'var(--acc)'], ['0', msgOff, 'var(--dim)']]) {
        await P.clearCalls();
        await P.page.click(`label:has(${sw})`);
        // The page changes what it shows itself before the application answers.
        const fx = await P.page.evaluate(() => document.documentElement.dataset.fx);
        const entry = await P.visible('#navMap');
        await P.settle();
        assert.deepEqual(await P.calls(binding), [{ name: binding, args: [arg] }], name);
        assert.equal(await P.page.textContent('#toastTx'), msg);
        assert.equal(await P.page.evaluate(() => document.getElementById('toast').style.borderColor), colour, name);
        assert.equal(await P.page.isChecked(sw), arg === '1', name);
        // Effects off is the switch on; the map entry follows its switch; others touch neither.
        assert.equal(fx, name === 'perf' && arg === '1' ? 'off' : 'on', name + ' data-fx');
        assert.equal(entry, name === 'mapTab' ? arg === '1' : true, name + ' map entry');
      }
    });
  }
});

test('a stored map entry "0" hides the entry, and a page kept on the map shows the servers instead', async () => {
  const A = await openPage({ answers: SIGNED_IN });
  let kept;
  try {
    await A.page.click('#navMap');
    await A.settle();
    kept = await A.page.evaluate(() => JSON.parse(orbKeep()));
    assert.equal(kept.sec, 'map');
  } finally { await A.close(); }
  await withPage({ answers: { ...SIGNED_IN, goMapTabState: '0' }, kept }, async P => {
    await P.run(100);
    assert.equal(await P.visible('#navMap'), false);
    assert.equal(await P.visible('#sec-map'), false);
    assert.equal(await P.visible('#sec-vpn'), true);
    // Turned on again, the entry comes back and leads to the map.
    await openSettings(P);
    await P.page.click('#cardMap .sw');
    await P.page.click('#navMap');
    await P.settle();
    assert.equal(await P.visible('#sec-map'), true);
  });
});

// Ids of the cards in each column, top to bottom.
function columns(P) {
  return P.page.evaluate(() => [...document.querySelectorAll('#setCards > .setcol')]
    .map(c => [...c.children].map(k => k.id)));
}
const fixHeights = (P, css) => P.page.addStyleTag({ content: '#setCards .card { box-sizing: border-box; overflow: hidden; height: 40px; }' + css });
const setWidth = (P, px) => P.page.evaluate(w => { document.getElementById('setCards').style.width = w + 'px'; }, px);

test('a settings list narrower than 460 px is one column in priority order, 460 px is two', async () => {
  const BY_PRIORITY = ['cardAcc', 'cardSubs', 'cardUpd', 'cardBot', 'cardAuto', 'cardKill', 'cardTest', 'cardPerf', 'cardMap',
    'cardFrag', 'cardZapret', 'cardRoblox', 'cardVpn', 'cardDiscord'];
  for (const [width, cols] of [[459, 1], [460, 2]]) {
    await withPage({ answers: SIGNED_IN }, async P => {
      await setWidth(P, width);
      await openSettings(P);
      const got = await columns(P);
      assert.equal(got.length, cols, String(width));
      if (cols === 1) assert.deepEqual(got[0], BY_PRIORITY);
      else assert.deepEqual([...got[0], ...got[1]].sort(), [...BY_PRIORITY].sort());
    });
  }
});

// Cards 40 px high unless the case says otherwise, 12 px apart; the subscription card is hidden
// while there is no subscription. Each card goes to the shorter column, the first on a tie.
const DEALS = [
  { what: 'equal heights: ties go left, equal priorities keep document order, no priority counts as 50',
    css: '', unranked: true,
    cols: [['cardAcc', 'cardBot', 'cardKill', 'cardPerf', 'cardFrag', 'cardRoblox', 'cardDiscord'],
      ['cardSubs', 'cardUpd', 'cardAuto', 'cardTest', 'cardMap', 'cardZapret', 'cardVpn', 'cardX']] },
  { what: 'a tall account card: the next cards fill the other column until it is longer',
    css: '#setCards #cardAcc { height: 200px; }',
    cols: [['cardAcc', 'cardPerf', 'cardFrag', 'cardRoblox', 'cardDiscord'],
      ['cardSubs', 'cardUpd', 'cardBot', 'cardAuto', 'cardKill', 'cardTest', 'cardMap', 'cardZapret', 'cardVpn']] },
  { what: 'subscriptions arrive after the section is shown: their card is dealt like the others',
    css: '', subs: [{ sub_id: 7, note: 'Основная', expiry: '2026-03-01' }],
    cols: [['cardAcc', 'cardUpd', 'cardAuto', 'cardTest', 'cardMap', 'cardZapret', 'cardVpn'],
      ['cardSubs', 'cardBot', 'cardKill', 'cardPerf', 'cardFrag', 'cardRoblox', 'cardDiscord']] },
];

test('cards are dealt by priority to the shortest column', async () => {
  for (const d of DEALS) {
    await withPage({ answers: SIGNED_IN }, async P => {
      await fixHeights(P, d.css);
      // The list read at boot was empty; the one read on entering settings has them.
      if (d.subs) await P.answer('goRefreshSubs', JSON.stringify(d.subs));
      if (d.unranked) {
        await P.page.evaluate(() => {
          const c = document.createElement('div');
          c.id = 'cardX';
          c.className = 'card panel';
          document.getElementById('setCards').prepend(c);
        });
      }
      await openSettings(P);
      assert.deepEqual(await columns(P), d.cols, d.what);
      // Shown again, the same cards land in the same places.
      await P.page.click('#side .nb[data-nav="logs"]');
      await openSettings(P);
      assert.deepEqual(await columns(P), d.cols, d.what + ' (shown again)');
    });
  }
});

test('a resize lays the cards out again 160 ms after the last resize event, only while settings are shown', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    await openSettings(P);
    assert.equal((await columns(P)).length, 2);
    await setWidth(P, 459);
    const resize = () => P.page.evaluate(() => window.dispatchEvent(new Event('resize')));
    await resize();
    await P.run(100);
    await resize();
    await P.run(159);
    assert.equal((await columns(P)).length, 2, 'too early');
    await P.run(1);
    assert.equal((await columns(P)).length, 1);

    // Hidden, the section does no layout; shown again, it is laid out at once.
    await P.page.click('#side .nb[data-nav="logs"]');
    await setWidth(P, 600);
    await resize();
    await P.run(1000);
    assert.equal((await columns(P)).length, 1, 'hidden');
    await openSettings(P);
    assert.equal((await columns(P)).length, 2);
  }));
