'use strict';
// The page against the bindings the real application registers, not a stand-in
// that answers every name: orbelline-headless names them (--bindings) and
// answers them over its console. Walking the screens, the page must call no
// name the application lacks; a control whose binding is gone is disabled
// with the reason. Runs inside the test world (testworld/run).
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { fillPlaceholders, startConsole, BINDINGS, PAGE_FILE } = require('./harness');

const HEADLESS = process.env.ORBELLINE_HEADLESS;
const TW_DIR = process.env.TW_DIR;
const CHROMIUM = process.env.ORBELLINE_CHROMIUM || '/usr/bin/chromium';
const URL = 'http://page.invalid/';
const CALL_MISSING = 'нет функции приложения:';
const AT_BOOT = 'нет функций приложения, их элементы отключены: ';
const REASON = 'Недоступно в этой версии приложения';

function registered() {
  const r = spawnSync(HEADLESS, ['--bindings'], { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.split('\n').filter(Boolean);
}

let browser = null, con = null;
after(async () => {
  if (browser) await browser.close();
  if (con) await con.close();
});

// A page given exactly these bindings, each forwarded to the console; the
// script-fault lines the page logs are kept apart for the checks.
async function openWith(names) {
  const context = await browser.newContext({ viewport: { width: 1050, height: 700 } });
  const page = await context.newPage();
  const W = { page, context, errors: [], logged: [], calls: [] };
  page.on('pageerror', e => W.errors.push(String(e)));
  for (const name of names) {
    await page.exposeFunction(name, (...args) => {
      W.calls.push(name);
      if (name === 'goJsError') W.logged.push(String(args[0]));
      return con.call(name, ...args);
    });
  }
  let ready = false, chain = Promise.resolve();
  con.onPush = script => {
    if (!ready) return;
    chain = chain.then(() => page.evaluate(s => { (0, eval)(s); }, script)).catch(() => {});
  };
  W.drain = () => chain;
  const html = fillPlaceholders(fs.readFileSync(PAGE_FILE, 'utf8'));
  await page.route(URL, r => r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.goto(URL);
  ready = true;
  return W;
}

const nav = (W, to) => W.page.click('.nb[data-nav="' + to + '"]');

test('the page calls only what the application answers; an absent binding disables its control', { timeout: 240000 }, async () => {
  assert.ok(HEADLESS, 'ORBELLINE_HEADLESS names the headless application');
  assert.ok(TW_DIR, 'runs inside the test world (TW_DIR)');
  const world = JSON.parse(fs.readFileSync(path.join(TW_DIR, 'world.json'), 'utf8'));
  const real = registered();
  assert.ok(real.includes('goJsError') && real.includes('goServers'), real.join(' '));
  for (const n of real) assert.ok(BINDINGS.includes(n), 'registered name the page does not know: ' + n);

  con = startConsole();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync'],
  });

  let W = await openWith(real);
  const { page } = W;
  await page.waitForSelector('#login', { state: 'visible', timeout: 30000 });
  await page.fill('#lgCode', world.demo.code);
  await page.click('#lgCodeBtn');
  await page.waitForSelector('#clist .crow', { timeout: 30000 });

  // Servers: a country, both modes, a way, the ping, a connect and a disconnect.
  await page.click('#clist .crow[data-ci="0"]');
  await page.click('#modeTun');
  await page.click('#modeProxy');
  await page.click('#ways .way[data-i="0"]');
  await page.click('#pingBtn');
  await page.click('#power');
  await page.waitForFunction(() => document.getElementById('cpStatus').textContent === 'Подключено', null, { timeout: 90000 });
  await page.waitForTimeout(800);
  await page.click('#power');
  await page.waitForFunction(() => document.getElementById('cpStatus').textContent === 'Отключено', null, { timeout: 60000 });
  await page.fill('#search', 'гер');
  await page.fill('#search', '');

  // Split traffic: a mode with its tools, then back to all.
  await nav(W, 'split');
  await page.click('#splitBody .spmode[data-mode="apps"]');
  await page.click('#spReload');
  await page.click('#spManualBtn');
  await page.fill('#spManualIn', 'guardtest');
  await page.click('#spAdd');
  await page.click('#spClear');
  await page.click('#splitBody .spmode[data-mode="all"]');

  // Map, log, settings with its switches, the server test screen.
  if (await page.isVisible('#navMap')) await nav(W, 'map');
  await nav(W, 'logs');
  await nav(W, 'settings');
  await page.click('label:has(#sw-killVpn)');
  await page.click('label:has(#sw-killVpn)');
  await page.click('#testOpen');
  await page.waitForSelector('#testBody .tcard', { timeout: 30000 });
  await page.click('#testBody .tcard');
  await page.click('#sec-test .back');
  await nav(W, 'vpn');
  // The page's timers get a turn: conflicts, speed, state polls.
  await page.waitForTimeout(12000);
  await W.drain();

  assert.deepEqual(W.logged.filter(l => l.includes(CALL_MISSING)), [], 'the page called a name the application lacks');
  assert.deepEqual(W.errors, []);
  // Whatever the page found absent at boot really is absent, and only such controls are disabled.
  for (const l of W.logged.filter(x => x.startsWith(AT_BOOT)))
    for (const n of l.slice(AT_BOOT.length).split(', ')) assert.ok(!real.includes(n), n + ' is registered');
  const disabled = await page.$$eval('[data-absent]', els => els.map(e => e.dataset.absent.split(' ')).flat());
  for (const n of disabled) assert.ok(!real.includes(n), n + ' is registered, its control is disabled');
  await W.context.close();

  // The same application with bindings taken away: their controls are disabled with the reason.
  const gone = ['goPing', 'goLogout', 'goKillVpn', 'goTestOne'];
  W = await openWith(real.filter(n => !gone.includes(n)));
  await W.page.waitForSelector('#clist .crow', { timeout: 30000 });
  for (const sel of ['#pingBtn', '#accLogout', '#sw-killVpn'])
    assert.equal(await W.page.isDisabled(sel), true, sel);
  assert.equal(await W.page.getAttribute('#pingBtn', 'title'), REASON);
  assert.equal(await W.page.getAttribute('label:has(#sw-killVpn)', 'title'), REASON);
  assert.equal(await W.page.isDisabled('#power'), false);
  await W.page.click('#pingBtn', { force: true });
  await nav(W, 'settings');
  await W.page.click('#testOpen');
  await W.page.waitForSelector('#testBody .tcard[data-absent="goTestOne"]', { timeout: 30000 });
  await W.page.click('#testBody .tcard', { force: true });
  await W.page.waitForTimeout(1000);
  const boot = W.logged.filter(l => l.startsWith(AT_BOOT));
  assert.equal(boot.length, 1, W.logged.join('\n'));
  for (const n of gone) assert.ok(boot[0].includes(n), boot[0]);
  assert.deepEqual(W.logged.filter(l => l.includes(CALL_MISSING)), []);
  assert.ok(!W.calls.includes('goLogout'));
  assert.deepEqual(W.errors, []);
  await W.drain();
  await W.context.close();
});
