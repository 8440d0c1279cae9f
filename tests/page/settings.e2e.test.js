'use strict';
// Every plain switch of the settings screen against the real application in
// the test world: a click changes what the application keeps, and a reloaded
// page shows what it keeps. The kill switch and the Roblox guard act on the
// machine and have tests of their own.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startConsole, openOnConsole, closeBrowser, until } = require('./harness');

// Switch, its state binding, and how an answer reads as on.
const SWITCHES = [
  ['autoSwitch', 'goAutoSwitchState', a => a !== '0'],
  ['perf', 'goPerfState', a => a === '1'],
  ['mapTab', 'goMapTabState', a => a !== '0'],
  ['frag', 'goFragState', a => a !== '0'],
  ['zapret', 'goZapretPauseState', a => a === '1'],
  ['killVpn', 'goKillVpnState', a => a === '1'],
  ['discord', 'goDiscordState', a => a === '1'],
];

let con = null;
after(async () => {
  await closeBrowser();
  if (con && con.proc.exitCode === null) await con.close();
});

test('each switch writes the setting the application reads, and a reload shows it', { timeout: 240000 }, async () => {
  const world = JSON.parse(fs.readFileSync(path.join(process.env.TW_DIR, 'world.json'), 'utf8'));
  con = startConsole();
  await con.call('goSetSub', world.demo.sub);
  const { page, pageErrors, settled, reload } = await openOnConsole(con);
  const stored = async binding => String(await con.call(binding)).trim();
  const openSettings = async () => {
    await page.waitForSelector('#clist .crow', { timeout: 30000 });
    await page.click('#navSettings');
  };
  await openSettings();

  const flipped = {};
  for (const [name, binding, isOn] of SWITCHES) {
    const before = isOn(await stored(binding));
    await until(async () => (await page.isChecked('#sw-' + name)) === before, name + ' shown as stored');
    await page.click(`label:has(#sw-${name})`);
    await until(async () => isOn(await stored(binding)) === !before, name + ' stored after the click');
    assert.equal(await page.isChecked('#sw-' + name), !before, name);
    flipped[name] = !before;
  }
  // Effects off applies at once; the map entry follows its switch.
  assert.equal(await page.getAttribute('html', 'data-fx'), flipped.perf ? 'off' : 'on');
  assert.equal(await page.isVisible('#navMap'), flipped.mapTab);

  await reload();
  await openSettings();
  for (const [name] of SWITCHES) {
    await until(async () => (await page.isChecked('#sw-' + name)) === flipped[name], name + ' shown after a reload');
  }
  await settled();
  assert.deepEqual(pageErrors, []);
  await con.close();
});
