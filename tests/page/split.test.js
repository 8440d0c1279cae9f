'use strict';
// The split-traffic picker against stand-in bindings: modes, tiles, search,
// ticking, manual additions, the pushed list and hostile names.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser } = require('./harness');

after(closeBrowser);

const SIGNED_IN = { goGetSub: 'vless://key-of-the-user' };
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const LIST = [
  { n: 'firefox-esr', d: 'Firefox ESR', ic: PNG, r: false },
  { n: 'telegram-desktop', d: 'Telegram', ic: '', r: true },
  { n: 'steam', d: 'Steam', ic: '', r: false },
];

async function openSplit(P) {
  await P.page.click('[data-nav="split"]');
  await P.settle();
}
const tiles = P => P.page.$$eval('#spGrid .sptile', ts => ts.map(t => t.dataset.n + (t.classList.contains('on') ? '+' : '')));
const saves = async P => (await P.calls('goSplitSave')).map(c => c.args);

test('mode all shows no tiles; a manual addition in mode except saves the name as typed and ticks it', () =>
  withPage({ answers: { ...SIGNED_IN, goListApps: JSON.stringify(LIST) } }, async P => {
    await openSplit(P);
    assert.equal(await P.page.$$eval('.spmode.on', e => e.map(x => x.dataset.mode).join()), 'all');
    assert.equal((await P.page.$$('#spGrid')).length, 0);
    assert.match(await P.page.textContent('#splitBody'), /выбирать ничего не нужно/);
    await P.page.click('.spmode[data-mode="except"]');
    await P.settle();
    await P.page.click('#spManualBtn');
    await P.page.fill('#spManualIn', '  my-game ');
    await P.page.press('#spManualIn', 'Enter');
    await P.settle();
    // The page adds no ".exe": the application adds the ending its system uses.
    assert.deepEqual((await saves(P)).at(-1), ['except', [], ['my-game']]);
    assert.deepEqual(await tiles(P), ['my-game+', 'telegram-desktop', 'firefox-esr', 'steam']);
    assert.match(await P.page.textContent('.spsub'), /кроме выбранных: 1/);
  }));

test('ticking, unticking, search and clearing touch only the current mode\'s list', () =>
  withPage({
    answers: { ...SIGNED_IN, goListApps: JSON.stringify(LIST), goSplitGet: '{"mode":"apps","apps":["Gone-App"],"except":["steam"]}' },
  }, async P => {
    await openSplit(P);
    // A stored program no longer installed is still a tile (initials, not running), first as selected.
    assert.deepEqual(await tiles(P), ['Gone-App+', 'telegram-desktop', 'firefox-esr', 'steam']);
    assert.equal(await P.page.textContent('[data-n="Gone-App"] .spinit'), 'GA');
    assert.equal(await P.page.getAttribute('[data-n="firefox-esr"] img', 'src'), PNG);
    await P.page.click('[data-n="firefox-esr"]');
    await P.settle();
    assert.deepEqual((await saves(P)).at(-1), ['apps', ['Gone-App', 'firefox-esr'], ['steam']]);
    await P.page.click('[data-n="Gone-App"]');
    await P.settle();
    assert.deepEqual((await saves(P)).at(-1), ['apps', ['firefox-esr'], ['steam']]);
    await P.page.fill('#spSearch', 'TELE');
    assert.deepEqual(await tiles(P), ['telegram-desktop']);
    await P.page.fill('#spSearch', 'nothing-like-it');
    assert.match(await P.page.textContent('#spGrid'), /Ничего не найдено/);
    await P.page.fill('#spSearch', '');
    await P.page.click('#spClear');
    await P.settle();
    assert.deepEqual((await saves(P)).at(-1), ['apps', [], ['steam']]);
    assert.match(await P.page.textContent('#splitBody'), /не пойдёт ни одно приложение/);
  }));

test('the list pushed later replaces the first answer; hostile names stay text', () =>
  withPage({ answers: { ...SIGNED_IN, goListApps: '[]', goSplitGet: '{"mode":"apps","apps":null,"except":null}' } }, async P => {
    await openSplit(P);
    assert.match(await P.page.textContent('#spGrid'), /Список программ пуст/);
    const hostile = [{ n: '<img src=x onerror=window.__pwned=1>', d: '', ic: 'javascript:alert(1)', r: false }, ...LIST];
    await P.push('try{obApps(' + JSON.stringify(hostile) + ')}catch(e){}');
    await P.settle();
    assert.equal((await tiles(P)).length, 4);
    assert.equal(await P.page.evaluate(() => window.__pwned), undefined);
    assert.equal((await P.page.$$('[data-n^="<img"] img')).length, 0);  // not a PNG data URI: initials instead
    await P.push('try{obApps([])}catch(e){}');  // an empty push keeps the list
    assert.equal((await tiles(P)).length, 4);
    assert.deepEqual(P.pageErrors, []);
  }));

test('in browsers-only mode the picker says it has no effect', () =>
  withPage({ answers: { ...SIGNED_IN } }, async P => {
    await P.page.evaluate(() => { mode = 'proxy'; });
    await openSplit(P);
    assert.match(await P.page.textContent('.spwarn'), /«Только браузеры»/);
  }));
