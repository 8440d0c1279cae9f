'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, SIGNED_IN, openSettings, checkSwitchShowsSetting } = require('./harness');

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
