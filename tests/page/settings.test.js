'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser } = require('./harness');

after(closeBrowser);

const SIGNED_IN = { goGetSub: 'vless://key-of-the-user' };

async function openSettings(P) {
  await P.page.click('#navSettings');
  await P.settle();
}

test('the kill-switch switch shows the stored setting: only "1" is on', async () => {
  for (const [answer, on] of [['1', true], [' 1\n', true], ['0', false], ['true', false], ['', false],
    [{ reject: true }, false]]) {
    await withPage({ answers: { ...SIGNED_IN, goKillSwitchState: answer } }, async P => {
      await openSettings(P);
      assert.equal(await P.visible('#cardKill'), true);
      assert.equal(await P.page.isChecked('#sw-killSwitch'), on, JSON.stringify(answer));
    });
  }
});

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
