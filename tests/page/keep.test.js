'use strict';
// Hidden to the tray, the window lets its web view go and makes it again at the
// next show with what the page handed over: the new page must show the same
// screen and state, and take the answers that arrive for the old one.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser } = require('./harness');

after(closeBrowser);

const SIGNED_IN = { goGetSub: 'https://download.orbelline.test/sub/s2-link' };
const res = o => 'obConnRes(' + JSON.stringify(o) + ')';
const ON = (idx, exit) => ({ on: true, idx, exit, mode: 'tun' });

// What a user sees, and the command state behind it.
function screen(P) {
  return P.page.evaluate(() => ({
    sections: [...document.querySelectorAll('#secs > .sec')].filter(s => s.getClientRects().length).map(s => s.dataset.sec),
    nav: [...document.querySelectorAll('#side .nb.active')].map(b => b.dataset.nav),
    login: document.getElementById('login').getClientRects().length > 0,
    nosub: document.getElementById('nosub').getClientRects().length > 0,
    // An emptied inline style or tooltip leaves ="" behind, which shows nothing;
    // the ring's status line is redrawn from the button on its own 700 ms beat.
    // A scene's drawing surface is sized when its section is laid out, so a hidden
    // one holds whatever size it had when it was last shown: scenesSized checks them.
    servers: document.getElementById('sec-vpn').outerHTML.replaceAll(' style=""', '').replaceAll(' title=""', '')
      .replace(/<div id="ringStatus"[^>]*>[^<]*<\/div>/, '')
      .replace(/<canvas([^>]*?) width="\d+" height="\d+"/g, '<canvas$1'),
    log: document.getElementById('logv').textContent,
    search: document.getElementById('search').value,
    code: document.getElementById('lgCode').value,
    cmd: { busyReq, REQ, cmdAuto, conn, connI, selC, selI, autoSel, mode },
  }));
}

// Every scene of a shown section measures itself: its surfaces take the stage's
// size (the glow at half), whenever the section was first laid out.
async function scenesSized(P, sec) {
  const sized = () => P.page.evaluate(sec => [...document.querySelectorAll('#' + sec + ' .stage')].map(st => {
    const ac = st.querySelector('canvas.ac'), ag = st.querySelector('canvas.ag');
    const w = st.clientWidth, r = ac.width / w;
    return w > 1 && r >= 1 && ac.height === Math.round(st.clientHeight * r)
      && (!ag || ag.width === Math.max(1, Math.round(w * r / 2)));
  }), sec);
  try {
    await P.page.waitForFunction(sec => [...document.querySelectorAll('#' + sec + ' .stage canvas.ac')].every(c => c.width > 1), sec, { timeout: 5000 });
  } catch { /* the assertion below says which */ }
  const got = await sized();
  assert.ok(got.length > 0 && got.every(Boolean), sec + ' scenes sized: ' + JSON.stringify(got));
}

async function keptFrom(P) {
  return P.page.evaluate(() => JSON.parse(orbKeep()));
}

test('connected, an automatic choice running, the log open: the next page shows the same and takes the answer', async () => {
  const A = await openPage({ answers: SIGNED_IN });
  const B = [];
  try {
    // Connected to the first country, then an automatic choice started from the second.
    await A.page.click('#ways .way[data-i="0"]');
    await A.page.click('#power');
    await A.push(res({ req: 1, ok: true, idx: 0, exit: '203.0.113.7', st: ON(0, '203.0.113.7') }));
    await A.push('obPing(0, 42, true)');
    await A.push('obLoad(1, 35, 80, true)');
    await A.page.click('#clist .crow[data-ci="1"]');
    await A.run(800);
    await A.page.click('#autoBtn');
    for (const l of ['12:00:01 VPN ON (tun)', '12:00:02 Авто: проверяю 2 сервера', '12:00:03 Авто: <b>не</b> разметка'])
      await A.push('obLog(' + JSON.stringify(l) + ')');
    await A.page.click('#side .nb[data-nav="logs"]');
    const before = await screen(A);
    assert.equal(before.cmd.busyReq, 2);
    assert.deepEqual(before.sections, ['logs']);

    const kept = await keptFrom(A);
    B.push(await openPage({ answers: SIGNED_IN, kept }));
    const P = B[0];
    assert.deepEqual(await screen(P), before, 'the same screen before the first answer');
    // Boot ran as usual and kept the selection against the fresh catalogue.
    await P.run(1000);
    assert.deepEqual(await screen(P), before, 'the same screen after boot');
    assert.ok((await P.calls('goServers')).length === 1);

    // The automatic choice ends while the new page is up: its answer is taken.
    await P.push(res({ req: 2, ok: true, idx: 1, exit: '198.51.100.2', st: ON(1, '198.51.100.2') }));
    await P.page.click('#side .nb[data-nav="vpn"]');
    await scenesSized(P, 'sec-vpn');
    assert.equal(await P.page.textContent('#cpStatus'), 'Подключено');
    assert.equal(await P.page.textContent('#cpSub'), 'быстрый · выход 198.51.100.2');
    assert.equal(await P.page.evaluate(() => busyReq), 0);
    // A new command continues the old numbering, so old answers never match it.
    await P.page.click('#power');
    assert.equal(await P.page.evaluate(() => busyReq), 3);
    assert.deepEqual(P.pageErrors.map(String), []);
  } finally {
    await A.close();
    for (const P of B) await P.close();
  }
});

test('the sign-in screen keeps what was typed and the message', async () => {
  const A = await openPage({});
  const B = [];
  try {
    await A.page.fill('#lgCode', '12');
    await A.page.click('#lgCodeBtn');
    const before = await screen(A);
    assert.equal(before.login, true);
    const msg = await A.page.textContent('#lgMsg');
    assert.equal(msg, 'Введите код из бота');
    B.push(await openPage({ kept: await keptFrom(A) }));
    assert.deepEqual(await screen(B[0]), before);
    assert.equal(await B[0].page.textContent('#lgMsg'), msg);
  } finally {
    await A.close();
    for (const P of B) await P.close();
  }
});

test('a kept state of another form is ignored: the page boots afresh', async () => {
  const fresh = await openPage({ answers: SIGNED_IN });
  const P = await openPage({ answers: SIGNED_IN, kept: { v: 999, sec: 'logs', log: 'x' } });
  try {
    assert.deepEqual(await screen(P), await screen(fresh));
    assert.deepEqual(P.pageErrors.map(String), []);
  } finally {
    await fresh.close();
    await P.close();
  }
});
