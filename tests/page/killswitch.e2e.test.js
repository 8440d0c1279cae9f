'use strict';
// The kill-switch switch of the real page against the real application inside
// the test world: the firewall table follows the switch, and exit lifts it.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startConsole, openOnConsole, closeBrowser, until } = require('./harness');


const blockInPlace = () => spawnSync('nft', ['list', 'table', 'inet', 'orbelline']).status === 0;

let con = null;
after(async () => {
  await closeBrowser();
  if (con && con.proc.exitCode === null) await con.close();
});

test('the settings switch turns the block on and off; exit lifts it', {
  timeout: 240000,
  skip: process.env.TW_ROOT !== '1' && 'needs the test world as root (nftables)',
}, async () => {
  const world = JSON.parse(fs.readFileSync(path.join(process.env.TW_DIR, 'world.json'), 'utf8'));
  con = startConsole();
  await con.call('goSetSub', world.demo.sub);
  const { page, pageErrors, settled, reload } = await openOnConsole(con);
  await page.waitForSelector('#clist .crow', { timeout: 30000 });

  await page.click('#navSettings');
  assert.equal(await page.isChecked('#sw-killSwitch'), false);
  // Off at start: no block (the start-up refresh has lifted any left behind).
  await until(async () => !blockInPlace(), 'no block at start');

  await page.click('#cardKill .sw');
  await until(blockInPlace, 'the block after switching on');
  assert.equal(await page.textContent('#toastTx'), 'Kill switch включён — без VPN интернета не будет');
  assert.equal(await con.call('goKillSwitchState'), '1');

  await page.click('#cardKill .sw');
  await until(async () => !blockInPlace(), 'the block lifted after switching off');
  assert.equal(await page.textContent('#toastTx'), 'Kill switch выключен');
  assert.equal(await con.call('goKillSwitchState'), '0');

  // A reload shows the stored value; then exit with the switch on lifts the block.
  await page.click('#cardKill .sw');
  await until(blockInPlace, 'the block on again');
  await reload();
  await page.waitForSelector('#clist .crow', { timeout: 30000 });
  await page.click('#navSettings');
  await until(() => page.isChecked('#sw-killSwitch'), 'the switch shown on after a reload');
  await settled();
  assert.deepEqual(pageErrors, []);
  await con.close();
  assert.equal(blockInPlace(), false, 'exit lifts the block');
});
