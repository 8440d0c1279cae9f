'use strict';
// The Roblox switch of the real page against the real application inside the
// test world: the world's hosts file follows the switch, a stand-in Roblox is
// closed and the page says why, and exit removes the block.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startConsole, openOnConsole, closeBrowser, until } = require('./harness');

const HOSTS = path.join(process.env.TW_DIR || '/nonexistent', 'hosts');
const hostsText = () => fs.readFileSync(HOSTS, 'latin1');
const blocked = () => hostsText().startsWith('# ORBELLINE-ROBLOX-BLOCK-BEGIN\r\n');

let con = null, game = null;
after(async () => {
  if (game && game.exitCode === null && game.signalCode === null) game.kill('SIGKILL');
  await closeBrowser();
  if (con && con.proc.exitCode === null) await con.close();
});

test('the Roblox switch blocks and unblocks; a Roblox started meanwhile is closed and the page says why', {
  timeout: 240000,
  skip: !process.env.TW_DIR && 'needs the test world',
}, async () => {
  const original = hostsText();
  const world = JSON.parse(fs.readFileSync(path.join(process.env.TW_DIR, 'world.json'), 'utf8'));
  con = startConsole();
  await con.call('goSetSub', world.demo.sub);
  const { page, pageErrors, settled } = await openOnConsole(con);
  await page.waitForSelector('#clist .crow', { timeout: 30000 });
  await page.click('#navSettings');
  await until(async () => (await con.call('goRobloxGuardState')) === '0', 'the guard off at start');
  assert.equal(await page.isChecked('#sw-roblox'), false);

  await page.click('#cardRoblox .sw');
  await until(blocked, 'the block after switching on');
  assert.equal(await con.call('goRobloxGuardState'), '1');

  // A stand-in Roblox: a copy of a harmless program under the player's file name.
  const dir = fs.mkdtempSync(path.join(process.env.TW_DIR, 'roblox-page.'));
  const exe = path.join(dir, 'RobloxPlayerBeta.exe');
  fs.copyFileSync('/bin/sleep', exe);
  fs.chmodSync(exe, 0o755);
  game = spawn(exe, ['600'], { stdio: 'ignore' });
  const ended = new Promise(resolve => game.on('exit', resolve));
  await until(() => game.exitCode !== null || game.signalCode !== null, 'the stand-in closed', 5000);
  await ended;
  await until(async () => (await page.textContent('#toastTx')) === '🎮 Для Roblox подключите VPN в режиме TUN.',
    'the notice in the page', 5000);

  await page.click('#cardRoblox .sw');
  await until(() => !blocked(), 'the block gone after switching off', 3000);
  assert.equal(hostsText(), original);
  assert.equal(await page.textContent('#toastTx'), 'Roblox снова открывается без VPN');
  assert.equal(await con.call('goRobloxGuardState'), '0');

  // On again, then exit: the block goes with the application.
  await page.click('#cardRoblox .sw');
  await until(blocked, 'the block on again');
  await settled();
  assert.deepEqual(pageErrors, []);
  assert.equal(await con.close(), 0);
  assert.equal(hostsText(), original, 'exit removes the block');
  fs.rmSync(dir, { recursive: true, force: true });
});
