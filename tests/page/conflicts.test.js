'use strict';
// The other-VPN switch of the settings screen and the conflict report's bar.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, SIGNED_IN, openSettings, checkSwitchShowsSetting } = require('./harness');

after(closeBrowser);

test('the other-VPN switch shows the stored setting: only "1" is on, a failed read is off', () =>
  checkSwitchShowsSetting('goKillVpnState', '#cardVpn', '#sw-killVpn'));

test('turning the other-VPN switch on and off writes the setting and says so', () =>
  withPage({ answers: { ...SIGNED_IN, goKillVpnState: '0' } }, async P => {
    await openSettings(P);
    assert.match(await P.page.textContent('#cardVpn .dim'), /WireGuard и AmneziaVPN только обнаруживаются/);
    for (const [arg, msg] of [['1', 'Другие VPN будут отключаться перед подключением'], ['0', 'Другие VPN больше не трогаем']]) {
      await P.clearCalls();
      await P.page.click('#cardVpn .sw');
      await P.settle();
      assert.deepEqual(await P.calls('goKillVpn'), [{ name: 'goKillVpn', args: [arg] }]);
      assert.equal(await P.page.textContent('#toastTx'), msg);
      assert.equal(await P.page.isChecked('#sw-killVpn'), arg === '1');
    }
    // The kill switch is a separate setting.
    assert.deepEqual(await P.calls('goKillSwitch'), []);
  }));

test('the conflict report: asked at boot and every 10 s, shown as text, an empty one hides the bar', () =>
  withPage({ answers: { ...SIGNED_IN, goConflicts: '{"hard":["другой VPN (<b>tun7</b>)"],"soft":[]}' } }, async P => {
    assert.equal(await P.visible('#conflict'), true);
    assert.equal(await P.page.innerText('#conflict'),
      '🔴 Подключён другой VPN: другой VPN (<b>tun7</b>) — отключите его, иначе наш не заработает (трафик пойдёт мимо).');
    assert.equal(await P.page.$$eval('#conflict b', e => e.length), 1, 'labels are text, never markup');
    await P.push('obConflicts({"hard":[],"soft":["zapret","ByeDPI"]})');
    assert.equal(await P.page.innerText('#conflict'),
      'ℹ Запущен zapret, ByeDPI — обычно не мешает, под нашим VPN он просто не нужен.');
    const before = await P.count('goConflicts');
    await P.page.evaluate(() => window.__answer('goConflicts', '{"hard":[],"soft":[]}'));
    await P.run(10000);
    assert.equal(await P.count('goConflicts'), before + 1);
    assert.equal(await P.visible('#conflict'), false);
  }));
