'use strict';
// Loads the assembled page in headless Chromium behind a stand-in of the
// application's bindings.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');

const PAGE_FILE = process.env.ORBELLINE_PAGE
  || path.resolve(__dirname, '../../build/page/page.html');
const CHROMIUM = process.env.ORBELLINE_CHROMIUM || '/usr/bin/chromium';
const VERSION = '1.11.39.55';
const URL = 'http://page.invalid/';

// 1×1 transparent PNG.
const LOGO_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64');

// The application's placeholder replacement, in its order: every logo and
// version, the first font block only, every theme and effects value.
function fillPlaceholders(text, { theme = 'amber', fx = 'on', fonts } = {}) {
  const fontCss = fonts ?? '@font-face{font-family:"JBM";font-style:normal;font-weight:300 800;src:local("DejaVu Sans Mono")}\n';
  return text
    .split('__LOGO__').join('data:image/png;base64,' + LOGO_PNG.toString('base64'))
    .split('__VER__').join(VERSION)
    .replace('__FONTS__', () => fontCss)
    .split('__THEME__').join(theme)
    .split('__FX__').join(fx);
}

// Binding names in registration order.
const BINDINGS = [
  'goServers', 'goGetSub', 'goSetSub', 'goLogin', 'goTgLogin', 'goOauthLogin', 'goLogout', 'goSubInfo',
  'goOpenURL', 'goConnect', 'goAutoConnect', 'goAutoConnectIn', 'goSetAutoSwitch', 'goAutoSwitchState',
  'goCancelConnect', 'goDisconnect', 'goConnState', 'goSubsList', 'goPickSub', 'goRefreshSession',
  'goOpenTopup', 'goHasToken', 'goRefreshSubs', 'goConflicts', 'goZapretPause', 'goZapretPauseState',
  'goSetTheme', 'goThemeState', 'goSetPerf', 'goPerfState', 'goSetMapTab', 'goMapTabState', 'goSetFrag',
  'goFragState', 'goKillVpn', 'goKillVpnState', 'goRobloxGuard', 'goRobloxGuardState', 'goSplitGet',
  'goSplitSave', 'goListApps', 'goLoadAll', 'goSpeed', 'goPingAll', 'goKillSwitch', 'goKillSwitchState',
  'goBeta', 'goBetaState', 'goDiscordState', 'goDiscordSet', 'goPing', 'goTest', 'goTestOne',
  'goCheckUpdate', 'goUpdate', 'goJsError', 'goMin', 'goMax', 'goClose', 'goDrag',
];

const CATALOGUE = {
  countries: [
    { key: 'de', name: 'Германия', cc: 'de', protos: [{ i: 0, label: 'Reality', proto: 'reality', modes: 'both', kind: '' }] },
    { key: 'nl', name: 'Нидерланды', cc: 'nl', protos: [{ i: 1, label: 'Hysteria2', proto: 'hysteria2', modes: 'tun', kind: '' }] },
  ],
  test: [{ i: 0, name: 'Германия — Reality', group: 'Прямые', proto: 'reality' }],
  version: '1.11.40.1',
};

// What each binding answers unless a test says otherwise. A value is the text
// returned; {reject: true} rejects, {throw: true} throws.
const DEFAULT_ANSWERS = {
  goServers: JSON.stringify(CATALOGUE),
  goGetSub: '',
  goHasToken: '0',
  goConnState: '{"on":false,"busy":false}',
  goConflicts: '{"hard":[],"soft":[]}',
  goRefreshSubs: '[]',
  goSubsList: '[]',
  goThemeState: 'amber',
  goSpeed: '{"dl":0,"ul":0}',
  goListApps: '[]',
  goSplitGet: '{"mode":"all","apps":[],"except":[]}',
  goTest: 'started',
  goTestOne: 'started',
};

// Runs in the page before its own scripts.
function installStub({ names, answers, missing }) {
  const calls = [];
  window.__calls = calls;
  window.__answers = answers;
  window.__answer = (name, value) => { answers[name] = value; };
  for (const name of names) {
    if (missing.includes(name)) continue;
    window[name] = (...args) => {
      calls.push({ name, args });
      const a = answers[name];
      if (a && a.throw) throw new Error(name + ' failed');
      if (a && a.reject) return Promise.reject(new Error(name + ' failed'));
      return Promise.resolve(a === undefined ? '' : a);
    };
  }
}

let browser = null;
async function launch() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--no-first-run', '--disable-sync'],
    });
  }
  return browser;
}
async function closeBrowser() {
  if (browser) { await browser.close(); browser = null; }
}

// Opens the page with the fake clock installed; returns helpers around it.
// Effects are off unless a test asks for them: the character scenes then draw
// one still frame instead of running through hours of fake time. kept: the state
// a previous page handed over (orbKeep), as the window host gives it to the page
// it makes again after a hide to the tray.
// init: a script run before the page's own (to stand in for what the browser reports).
async function openPage({ answers = {}, missing = [], fx = 'off', theme = 'amber', kept = null, init = null } = {}) {
  if (!fs.existsSync(PAGE_FILE)) throw new Error('assembled page not found: ' + PAGE_FILE + ' (build target orbelline_page)');
  const html = fillPlaceholders(fs.readFileSync(PAGE_FILE, 'utf8'), { fx, theme });
  const b = await launch();
  const context = await b.newContext({ viewport: { width: 1050, height: 700 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', e => pageErrors.push(e));
  // Page time moves only when a test runs it forward.
  const t0 = new Date('2026-01-01T00:00:00Z').getTime();
  await page.clock.install({ time: t0 });
  await page.clock.pauseAt(t0 + 1000);
  await page.addInitScript(installStub, { names: BINDINGS, answers: { ...DEFAULT_ANSWERS, ...answers }, missing });
  if (kept) await page.addInitScript(k => { window.ORB_KEPT = k; }, kept);
  if (init) await page.addInitScript(init);
  await page.route(URL, r => r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.goto(URL);
  const P = {
    page,
    pageErrors,
    // Lets pending promise chains of the page run to their end.
    async settle() { await page.evaluate(async () => { for (let i = 0; i < 50; i++) await Promise.resolve(); }); },
    calls: (name) => page.evaluate(n => window.__calls.filter(c => !n || c.name === n), name || null),
    async count(name) { return (await P.calls(name)).length; },
    async clearCalls() { await page.evaluate(() => { window.__calls.length = 0; }); },
    answer: (name, value) => page.evaluate(([n, v]) => window.__answer(n, v), [name, value]),
    push: (script) => page.evaluate(s => { (0, eval)(s); }, script),
    async run(ms) { await page.clock.runFor(ms); await P.settle(); },
    visible: (sel) => page.evaluate(s => {
      const el = document.querySelector(s);
      return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    }, sel),
    close: () => context.close(),
  };
  await P.settle();
  return P;
}

// Runs fn on a fresh page and closes it; a script error on the page fails the test.
async function withPage(opts, fn) {
  const P = await openPage(opts);
  try {
    await fn(P);
    assert.deepEqual(P.pageErrors.map(String), [], 'no script error');
  } finally {
    await P.close();
  }
}

// The application without a window (orbelline-headless, named by
// ORBELLINE_HEADLESS) through its console: one JSON line per call, answered in
// order; pushes interleaved.
function startConsole() {
  const proc = spawn(process.env.ORBELLINE_HEADLESS, [], {
    env: { ...process.env, ORBELLINE_TIME_SCALE: process.env.ORBELLINE_TIME_SCALE || '0.1' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waiting = [];
  const C = { proc, onPush: null, log: [] };
  readline.createInterface({ input: proc.stdout }).on('line', line => {
    let msg;
    try { msg = JSON.parse(line); } catch (e) { return; }
    if ('push' in msg) {
      C.log.push(msg.push);
      if (C.onPush) C.onPush(msg.push);
      return;
    }
    const w = waiting.shift();
    if (!w) return;
    if (msg.call !== w.name || 'error' in msg) w.reject(new Error(w.name + ': ' + (msg.error || JSON.stringify(msg))));
    else w.resolve(msg.ret);
  });
  proc.on('exit', () => { while (waiting.length) waiting.shift().reject(new Error('console ended')); });
  C.call = (name, ...args) => new Promise((resolve, reject) => {
    waiting.push({ name, resolve, reject });
    proc.stdin.write(JSON.stringify([name, ...args]) + '\n');
  });
  C.close = () => new Promise(resolve => {
    if (proc.exitCode !== null) { resolve(proc.exitCode); return; }
    const t = setTimeout(() => proc.kill('SIGKILL'), 30000);
    proc.on('exit', code => { clearTimeout(t); resolve(code); });
    proc.stdin.end();
  });
  return C;
}

// The real page in headless Chromium against a running console: each name is
// answered by the application, and its pushes run in the page in the order it
// made them (before the page is up they are dropped, as the window drops them).
async function openOnConsole(con, names = BINDINGS) {
  const b = await launch();
  const page = await (await b.newContext({ viewport: { width: 1050, height: 700 } })).newPage();
  const pageErrors = [];
  page.on('pageerror', e => pageErrors.push(String(e)));
  for (const name of names) await page.exposeFunction(name, (...args) => con.call(name, ...args));
  let ready = false, chain = Promise.resolve();
  con.onPush = script => {
    if (!ready) return;
    chain = chain.then(() => page.evaluate(s => { (0, eval)(s); }, script)).catch(e => pageErrors.push('push: ' + e));
  };
  const html = fillPlaceholders(fs.readFileSync(PAGE_FILE, 'utf8'));
  await page.route(URL, r => r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.goto(URL);
  ready = true;
  return {
    page,
    pageErrors,
    // Every push made so far has run in the page.
    settled: () => chain,
    // Pushes made while the page reloads are dropped, as the window drops them.
    reload: async () => {
      ready = false;
      await chain;
      await page.reload();
      ready = true;
    },
  };
}

// A page past the sign-in screen: the host has a stored subscription.
const SIGNED_IN = { goGetSub: 'vless://key-of-the-user' };

async function openSettings(P) {
  await P.page.click('#navSettings');
  await P.settle();
}

// Stored answers of a switch's state binding and the position each must show:
// only "1" (blanks around it ignored) is on; a failed read is off.
const SWITCH_STATES = [['1', true], [' 1\n', true], ['0', false], ['true', false], ['', false], [{ reject: true }, false]];

async function checkSwitchShowsSetting(stateBinding, card, sw, states = SWITCH_STATES) {
  for (const [answer, on] of states) {
    await withPage({ answers: { ...SIGNED_IN, [stateBinding]: answer } }, async P => {
      await openSettings(P);
      assert.equal(await P.visible(card), true);
      assert.equal(await P.page.isChecked(sw), on, JSON.stringify(answer));
    });
  }
}

// Polls a condition of the world (a file, a firewall table) from the test.
async function until(cond, what, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise(r => setTimeout(r, 50));
  }
  throw new Error('timed out waiting for ' + what);
}

module.exports = { startConsole, openOnConsole, openPage, withPage, closeBrowser, fillPlaceholders, BINDINGS, CATALOGUE, VERSION, PAGE_FILE,
  SIGNED_IN, openSettings, checkSwitchShowsSetting, until };
