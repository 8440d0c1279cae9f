'use strict';
// The split-traffic picker against the real application: the console with the
// window's icon renderer lists the test world's installed programs (TW_DESKTOP)
// and stores the choice in "split.json".
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startConsole, openOnConsole, closeBrowser } = require('./harness');


let con = null;
after(async () => {
  await closeBrowser();
  if (con) await con.close();
});

const tiles = page => page.$$eval('#spGrid .sptile', ts => ts.map(t => t.dataset.n + (t.classList.contains('on') ? '+' : '')));

// The file's text once it holds want (the page saves through a promise chain).
async function splitFileBecomes(file, want) {
  let text = '';
  for (let i = 0; i < 100; i++) {
    text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    if (text === want) return text;
    await new Promise(r => setTimeout(r, 50));
  }
  return text;
}

test('pick programs with their icons, switch modes and save through the real application', { timeout: 240000 }, async () => {
  const { TW_DIR, TW_DESKTOP, ORBELLINE_HEADLESS_ICONS } = process.env;
  assert.ok(TW_DIR && TW_DESKTOP, 'runs inside the test world (TW_DIR, TW_DESKTOP)');
  assert.ok(ORBELLINE_HEADLESS_ICONS, 'ORBELLINE_HEADLESS_ICONS names the console with icons');
  const world = JSON.parse(fs.readFileSync(path.join(TW_DIR, 'world.json'), 'utf8'));
  const splitFile = path.join(process.env.XDG_DATA_HOME, 'OrbellineTester', 'split.json');

  // Only the world's programs, so the list is known exactly.
  process.env.ORBELLINE_HEADLESS = ORBELLINE_HEADLESS_ICONS;
  process.env.XDG_DATA_DIRS = TW_DESKTOP;
  process.env.LANG = 'ru_RU.UTF-8';
  delete process.env.LC_ALL;
  delete process.env.LC_MESSAGES;
  con = startConsole();
  // A program chosen earlier and since removed.
  assert.equal(await con.call('goSplitSave', 'apps', ['gone-game'], []), 'ok');

  const { page, pageErrors, settled } = await openOnConsole(con);

  await page.waitForSelector('#login', { state: 'visible', timeout: 30000 });
  await page.fill('#lgCode', world.demo.code);
  await page.click('#lgCodeBtn');
  await page.waitForSelector('#clist .crow', { timeout: 30000 });

  // First use: the list comes by obApps once the application has built it.
  await page.click('[data-nav="split"]');
  await page.waitForSelector('.spmode.on[data-mode="apps"]', { timeout: 10000 });
  try {
    await page.waitForSelector('#spGrid .sptile[data-n="world-chat"]', { timeout: 60000 });
  } catch (e) {
    throw new Error(e.message + '\npushes: ' + con.log.map(s => s.slice(0, 200)).join('\n'));
  }
  // The stored program no longer installed comes first, selected, with initials; the
  // hidden entry and the VPN tool are not offered.
  const shown = await tiles(page);
  assert.equal(shown[0], 'gone-game+');
  assert.deepEqual(shown.slice(1).sort(), ['world-browser', 'world-chat', 'world-editor', 'world-games']);
  assert.equal(await page.textContent('[data-n="gone-game"] .spinit'), 'GG');

  // Themed PNG, themed SVG and a PNG by its path arrive as 32-pixel PNGs; the missing icon is initials.
  for (const n of ['world-browser', 'world-chat', 'world-games']) {
    const img = await page.$eval(`[data-n="${n}"] img`, async i => {
      await i.decode();
      return { src: i.src.slice(0, 33), w: i.naturalWidth, h: i.naturalHeight };
    });
    assert.deepEqual(img, { src: 'data:image/png;base64,iVBORw0KGgo', w: 32, h: 32 }, n);
  }
  assert.equal((await page.$$('[data-n="world-editor"] img')).length, 0);
  assert.equal(await page.textContent('[data-n="world-editor"] .spinit'), 'WE');
  assert.match(await page.textContent('[data-n="world-browser"]'), /Браузер мира/);

  // Search by file name and by display name, case-insensitive.
  await page.fill('#spSearch', 'CHAT');
  assert.deepEqual(await tiles(page), ['world-chat']);
  await page.fill('#spSearch', 'editor');
  assert.deepEqual(await tiles(page), ['world-editor']);
  await page.fill('#spSearch', 'nothing-like-it');
  assert.match(await page.textContent('#spGrid'), /Ничего не найдено/);
  await page.fill('#spSearch', '');

  // Tick, untick: each change is saved at once.
  await page.click('[data-n="world-browser"]');
  assert.equal(await splitFileBecomes(splitFile, '{"mode":"apps","apps":["gone-game","world-browser"],"except":null}'),
    '{"mode":"apps","apps":["gone-game","world-browser"],"except":null}');
  await page.click('[data-n="gone-game"]');
  assert.equal(await splitFileBecomes(splitFile, '{"mode":"apps","apps":["world-browser"],"except":null}'),
    '{"mode":"apps","apps":["world-browser"],"except":null}');

  // All but the chosen: its own list; the first mode's list stays.
  await page.click('.spmode[data-mode="except"]');
  await page.waitForSelector('.spmode.on[data-mode="except"]');
  assert.equal((await tiles(page)).filter(t => t.endsWith('+')).length, 0);
  await page.click('[data-n="world-chat"]');
  await page.click('[data-n="world-games"]');
  const exceptText = '{"mode":"except","apps":["world-browser"],"except":["world-chat","world-games"]}';
  assert.equal(await splitFileBecomes(splitFile, exceptText), exceptText);
  assert.match(await page.textContent('.spsub'), /кроме выбранных: 2/);

  // Back to only the chosen: its tick is still there.
  await page.click('.spmode[data-mode="apps"]');
  await page.waitForSelector('.spmode.on[data-mode="apps"]');
  assert.ok((await tiles(page)).includes('world-browser+'));
  const appsText = '{"mode":"apps","apps":["world-browser"],"except":["world-chat","world-games"]}';
  assert.equal(await splitFileBecomes(splitFile, appsText), appsText);
  assert.equal(await con.call('goSplitGet'), appsText);

  // The list was cached with its icons.
  const cached = JSON.parse(fs.readFileSync(path.join(path.dirname(splitFile), 'apps_cache.json'), 'utf8'));
  assert.deepEqual(cached.map(r => r.n + (r.ic.startsWith('data:image/png;base64,') ? ' icon' : '')).sort(),
    ['gone-game', 'world-browser icon', 'world-chat icon', 'world-editor', 'world-games icon']);
  await settled();
  assert.deepEqual(pageErrors, []);
});
