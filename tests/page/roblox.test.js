'use strict';
// The Roblox guard's switch on the settings screen and the notice the application pushes.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, SIGNED_IN, openSettings, checkSwitchShowsSetting } = require('./harness');

after(closeBrowser);

const ON_MSG = '🎮 Проверка Roblox включена: нужен режим «Весь компьютер»; «Только браузеры» не подходит';

const colour = P => P.page.$eval('#toast', e => e.style.borderColor);

test('the Roblox switch shows the stored setting: only "1" is on, a failed read is off', () =>
  checkSwitchShowsSetting('goRobloxGuardState', '#cardRoblox', '#sw-roblox'));

test('turning the Roblox switch on and off writes the setting and says so', () =>
  withPage({ answers: { ...SIGNED_IN, goRobloxGuardState: '0' } }, async P => {
    await openSettings(P);
    assert.match(await P.page.textContent('#cardRoblox .dim'), /«Весь компьютер».*hosts.*пока приложение открыто/s);
    for (const [arg, msg, col] of [['1', ON_MSG, 'var(--sig)'], ['0', 'Roblox снова открывается без VPN', 'var(--dim)']]) {
      await P.clearCalls();
      await P.page.click('#cardRoblox .sw');
      await P.settle();
      assert.deepEqual(await P.calls('goRobloxGuard'), [{ name: 'goRobloxGuard', args: [arg] }]);
      assert.equal(await P.page.textContent('#toastTx'), msg);
      assert.equal(await colour(P), col);
      assert.equal(await P.page.isChecked('#sw-roblox'), arg === '1');
    }
    assert.deepEqual(await P.calls('goKillSwitch'), []);
  }));

test('robloxBlocked shows the reason, or the default one, as text', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    for (const [script, shown] of [
      ['try{robloxBlocked("Для Roblox подключите VPN в режиме TUN.")}catch(e){}', '🎮 Для Roblox подключите VPN в режиме TUN.'],
      ['try{robloxBlocked("")}catch(e){}',
        '🎮 Для Roblox нужен VPN в режиме «Весь компьютер». Переподключитесь и запустите игру снова.'],
      ['try{robloxBlocked("<b>x</b>")}catch(e){}', '🎮 <b>x</b>'],
    ]) {
      await P.push(script);
      assert.equal(await P.page.textContent('#toastTx'), shown);
      assert.equal(await colour(P), 'var(--sig)');
    }
  }));
