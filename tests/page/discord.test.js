'use strict';
// The Discord presence switch of the settings screen.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser } = require('./harness');

after(closeBrowser);

const SIGNED_IN = { goGetSub: 'vless://key-of-the-user' };

async function openSettings(P) {
  await P.page.click('#navSettings');
  await P.settle();
}

test('the Discord switch shows the stored setting: only "1" is on, a failed read is off', async () => {
  for (const [answer, on] of [['1', true], [' 1\n', true], ['0', false], ['true', false], ['', false],
    [{ reject: true }, false]]) {
    await withPage({ answers: { ...SIGNED_IN, goDiscordState: answer } }, async P => {
      await openSettings(P);
      assert.equal(await P.visible('#cardDiscord'), true);
      assert.equal(await P.page.isChecked('#sw-discord'), on, JSON.stringify(answer));
    });
  }
});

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
