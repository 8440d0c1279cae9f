'use strict';
// The page against the real application: orbelline-headless answers every
// binding over its console and its pushes run in the page. Runs inside the
// test world (testworld/run), which provides the servers and the desktop's
// proxy settings.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startConsole, openOnConsole, closeBrowser } = require('./harness');

const HEADLESS = process.env.ORBELLINE_HEADLESS;
const TW_DIR = process.env.TW_DIR;

function gsettings(key, schema = 'org.gnome.system.proxy') {
  return spawnSync('gsettings', ['get', schema, key], { encoding: 'utf8' }).stdout.trim();
}

let con = null;
after(async () => {
  await closeBrowser();
  if (con) await con.close();
});

test('sign in by code, then connect and disconnect through the real application', { timeout: 240000 }, async () => {
  assert.ok(HEADLESS, 'ORBELLINE_HEADLESS names the headless application');
  assert.ok(TW_DIR, 'runs inside the test world (TW_DIR)');
  const world = JSON.parse(fs.readFileSync(path.join(TW_DIR, 'world.json'), 'utf8'));
  const exit = world.variants[0].exit;

  // A new user: nothing stored, sign-in by the bot's code comes first.
  con = startConsole();
  assert.equal(await con.call('goHasToken'), '0');

  const { page, pageErrors, settled } = await openOnConsole(con);

  await page.waitForSelector('#login', { state: 'visible', timeout: 30000 });
  await page.fill('#lgCode', world.demo.code);
  await page.click('#lgCodeBtn');

  // Signed in: the servers screen with the first country selected.
  try {
    await page.waitForSelector('#clist .crow', { timeout: 30000 });
  } catch (e) {
    throw new Error(e.message + '\npushes: ' + con.log.join('\n') + '\nlogin text: ' +
      await page.textContent('#login'));
  }
  assert.equal(await page.isVisible('#login'), false);
  assert.equal(await con.call('goGetSub'), world.demo.sub);
  const first = await page.evaluate(() => SRV.countries[0] && SRV.countries[0].key);
  assert.equal(first, 'de');
  assert.equal(await page.evaluate(() => selC), 0);

  await page.click('#modeProxy');
  await page.click('#ways .way[data-i="0"]');
  await page.click('#power');
  await page.waitForFunction(() => document.getElementById('cpStatus').textContent === 'Подключено', null, { timeout: 90000 });
  assert.match(await page.textContent('#cpSub'), new RegExp('выход ' + exit.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$'));
  assert.equal(gsettings('mode'), "'manual'");

  // Past the double-click guard, the same button disconnects.
  await page.waitForTimeout(800);
  await page.click('#power');
  await page.waitForFunction(() => document.getElementById('cpStatus').textContent === 'Отключено', null, { timeout: 60000 });
  assert.equal(await page.textContent('#cpSub'), '');
  assert.ok(['\'none\'', ''].includes(gsettings('mode')), gsettings('mode'));

  // The whole computer: a real TUN device as root; refused cleanly without the right to make one.
  await page.waitForTimeout(800);
  await page.click('#modeTun');
  await page.click('#ways .way[data-i="0"]');
  await page.click('#power');
  await page.waitForFunction(() => busyReq === 0, null, { timeout: 90000 });
  const connected = (await page.textContent('#cpStatus')) === 'Подключено';
  if (process.env.TW_ROOT === '1') assert.ok(connected, await page.textContent('#toastTx'));
  if (connected) {
    assert.match(await page.textContent('#cpSub'), new RegExp('выход ' + exit.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$'));
    await page.waitForTimeout(800);
    await page.click('#power');
    await page.waitForFunction(() => document.getElementById('cpStatus').textContent === 'Отключено', null, { timeout: 60000 });
  } else {
    assert.equal(await page.textContent('#cpStatus'), 'Отключено');
    assert.notEqual(await page.textContent('#toastTx'), '');
  }
  assert.ok(['\'none\'', ''].includes(gsettings('mode')), gsettings('mode'));
  await settled();
  assert.deepEqual(pageErrors, []);
});
