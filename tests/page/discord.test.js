'use strict';
// The Discord presence switch of the settings screen.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, SIGNED_IN, openSettings, checkSwitchShowsSetting } = require('./harness');

after(closeBrowser);

test('the Discord switch shows the stored setting: only "1" is on, a failed read is off', () =>
  checkSwitchShowsSetting('goDiscordState', '#cardDiscord', '#sw-discord'));

test('turning the Discord switch on and off passes a truth value and says so', () =>
  withPage({ answers: { ...SIGNED_IN, goDiscordState: '0', goDiscordSet: 'ok' } }, async P => {
    await openSettings(P);
    assert.match(await P.page.textContent('#cardDiscord .dim'), /Нужен запущенный Discord/);
    for (const [arg, msg] of [[true, 'Discord: статус будет показан при подключении VPN'],
      [false, 'Discord-статус выключен']]) {
      await P.clearCalls();
      await P.page.click('#cardDiscord .sw');
      await P.settle();
      assert.deepEqual(await P.calls('goDiscordSet'), [{ name: 'goDiscordSet', args: [arg] }]);
      assert.equal(await P.page.textContent('#toastTx'), msg);
      assert.equal(await P.page.isChecked('#sw-discord'), arg);
    }
  }));
