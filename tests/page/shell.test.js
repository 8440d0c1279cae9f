'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, BINDINGS, CATALOGUE, VERSION } = require('./harness');

after(closeBrowser);

const SIGNED_IN = { goGetSub: 'vless://key-of-the-user' };
const names = calls => calls.map(c => c.name);

async function sectionsShown(P) {
  return P.page.evaluate(() => [...document.querySelectorAll('#secs > .sec')]
    .filter(s => s.getClientRects().length > 0).map(s => s.dataset.sec));
}
async function activeNav(P) {
  return P.page.evaluate(() => [...document.querySelectorAll('#side .nb.active')].map(b => b.dataset.nav));
}

test('placeholders land where the application puts them', () => withPage({ fx: 'off', theme: 'amber' }, async P => {
  const r = await P.page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    fx: document.documentElement.dataset.fx,
    ver: document.getElementById('tbVer').textContent,
    logo: document.querySelector('#side .logo').src.slice(0, 22),
    fontRule: [...document.styleSheets].some(s => [...s.cssRules].some(r => r instanceof CSSFontFaceRule)),
    scan: getComputedStyle(document.querySelector('.scan')).display,
  }));
  assert.deepEqual(r, { theme: 'amber', fx: 'off', ver: VERSION, logo: 'data:image/png;base64,', fontRule: true, scan: 'none' });
}));

test('every callback the application pushes exists', () => withPage({}, async P => {
  const cbs = ['obConnRes', 'obConnState', 'obLog', 'obBrowseWarn', 'toast', 'robloxBlocked', 'obApps', 'obConflicts',
    'obLogin', 'obSubInfo', 'obSessionOk', 'obNoSub', 'obSubs', 'obPingRes', 'obPing', 'obLoad', 'obTestRunning',
    'obTestResult', 'obTestErr', 'obTestDone', 'obVersions', 'obUpd', 'obUpdMsg'];
  const missing = await P.page.evaluate(list => list.filter(n => typeof window[n] !== 'function'), cbs);
  assert.deepEqual(missing, []);
  // Pushes in the forms the application writes them.
  await P.push('obConnRes({"ok":true,"req":1,"st":null})');
  await P.push('obPing(0, 42, true)');
  await P.push('obLoad(1, 35, 80, true)');
  await P.push('obSubs("[]")');
  await P.push('try{robloxBlocked("")}catch(e){}');
  await P.push('obLog("a \\"quoted\\" line with </script> inside")');
  assert.match(await P.page.textContent('#logv'), /<\/script> inside\n$/);
}));

test('boot without key or token shows only the sign-in screen and asks for no catalogue', () => withPage({}, async P => {
  const seq = names(await P.calls());
  assert.deepEqual(seq, ['goCheckUpdate', 'goGetSub', 'goHasToken']);
  assert.equal(await P.visible('#login'), true);
  assert.equal(await P.visible('#nosub'), false);
  // No polls are started on the sign-in screen.
  await P.run(61000);
  assert.deepEqual(names(await P.calls()), seq);
}));

test('boot with a token but no key asks for the session and boots on its confirmation', () =>
  withPage({ answers: { goHasToken: '1' } }, async P => {
    assert.deepEqual(names(await P.calls()), ['goCheckUpdate', 'goGetSub', 'goHasToken', 'goRefreshSession']);
    assert.equal(await P.visible('#login'), true, 'sign-in stays up while the session is checked');
    await P.answer('goGetSub', SIGNED_IN.goGetSub);
    await P.clearCalls();
    await P.push('obSessionOk()');
    await P.settle();
    const seq = names(await P.calls());
    assert.ok(seq.includes('goServers'), seq.join(','));
    assert.equal(await P.visible('#login'), false);
    // A second confirmation with the page already shown boots nothing.
    await P.clearCalls();
    await P.push('obSessionOk()');
    await P.settle();
    assert.deepEqual(await P.calls(), []);
  }));

// A stored account that the desktop's key store keeps closed for now: the
// application refuses the subscription and answers "wait" for the token.
const STORE_SILENT = { goGetSub: { reject: true }, goHasToken: 'wait' };
const WAITING = 'Открываю сохранённый вход — жду хранилище ключей системы…';
const LATE = 'Хранилище ключей системы не отвечает, сохранённый вход пока не открыть. ' +
  'Разблокируйте связку ключей — приложение продолжит само — или войдите заново.';

test('boot waits for a silent key store, then says so, and goes on when it answers', async () => {
  for (const [answerAfter, sawLate] of [[12000, false], [47000, true]]) {
    await withPage({ answers: STORE_SILENT }, async P => {
      const msg = () => P.page.evaluate(() => {
        const el = document.getElementById('lgMsg');
        return [el.textContent, el.classList.contains('bad')];
      });
      assert.deepEqual(names(await P.calls()), ['goCheckUpdate', 'goGetSub', 'goHasToken']);
      assert.deepEqual(await msg(), [WAITING, false]);
      assert.equal(await P.visible('#login'), true);
      let late = false;
      for (let t = 0; t < answerAfter; t += 1000) {
        await P.run(1000);
        const [tx, bad] = await msg();
        if (tx === LATE) { late = true; assert.equal(bad, true); }
        else assert.equal(tx, WAITING, 'at ' + (t + 1000) + ' ms');
      }
      assert.equal(late, sawLate, 'the message after the bound of 30 s');
      const asked = await P.count('goHasToken');
      // One look a second while waiting, one every 5 s after the bound.
      assert.equal(asked, sawLate ? 1 + 30 + 3 : 1 + answerAfter / 1000);
      assert.ok(!names(await P.calls()).includes('goServers'), 'nothing of the account is loaded meanwhile');
      assert.ok(!names(await P.calls()).includes('goRefreshSession'), 'no session check decides for the store');

      await P.answer('goHasToken', '1');
      await P.answer('goGetSub', SIGNED_IN.goGetSub);
      await P.run(5000);
      assert.ok(names(await P.calls()).includes('goServers'));
      assert.equal(await P.visible('#login'), false);
      assert.deepEqual(await msg(), ['', false]);
      // The wait ended with the boot it started.
      await P.clearCalls();
      await P.run(30000);
      assert.equal(await P.count('goHasToken'), 0);
    });
  }
});

test('a sign-in during the wait for the key store ends the wait', () => withPage({ answers: STORE_SILENT }, async P => {
  await P.answer('goGetSub', SIGNED_IN.goGetSub);
  await P.push('obLogin({"ok":true,"note":"n","expiry":"e","sub":"x"})');
  await P.settle();
  assert.equal(await P.visible('#login'), false);
  await P.clearCalls();
  await P.run(60000);
  assert.equal(await P.count('goHasToken'), 0);
}));

test('boot with a key loads the catalogue and starts the periodic work once', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    const calls = await P.calls();
    const seq = names(calls);
    assert.deepEqual(seq.slice(0, 3), ['goCheckUpdate', 'goGetSub', 'goServers']);
    assert.ok(!seq.includes('goHasToken'));
    for (const n of ['goSubInfo', 'goRefreshSession', 'goLoadAll', 'goConflicts', 'goPingAll', 'goRefreshSubs',
      'goKillSwitchState', 'goBetaState', 'goZapretPauseState', 'goKillVpnState', 'goRobloxGuardState',
      'goThemeState', 'goPerfState', 'goMapTabState', 'goFragState', 'goDiscordState'])
      assert.equal(seq.filter(s => s === n).length, 1, n);
    assert.equal(await P.visible('#login'), false);
    assert.equal(await P.visible('#nosub'), false);
    assert.equal(await P.page.textContent('#setVer'), 'Orbelline ' + CATALOGUE.version);
    assert.deepEqual(await P.page.evaluate(() => SRV.countries.map(c => c.key)), ['de', 'nl']);
    assert.equal(await P.page.evaluate(() => SUB), SIGNED_IN.goGetSub);
    assert.deepEqual(calls.filter(c => c.args.length).map(c => c.name), [], 'boot passes no arguments');

    // Periods: reconciliation 5 s, conflicts 10 s, loads 60 s, pings 5 min, update check 30 min.
    await P.clearCalls();
    await P.run(1800000);
    const count = async n => P.count(n);
    assert.equal(await count('goConnState'), 360);
    assert.equal(await count('goConflicts'), 180);
    assert.equal(await count('goLoadAll'), 30);
    assert.equal(await count('goPingAll'), 6);
    assert.equal(await count('goCheckUpdate'), 1);

    // A second boot keeps one set of timers.
    await P.push('boot()');
    await P.settle();
    await P.clearCalls();
    await P.run(60000);
    assert.equal(await count('goConnState'), 12);
    assert.equal(await count('goLoadAll'), 1);
  }));

test('the page version stands in for a catalogue without one', () =>
  withPage({ answers: { ...SIGNED_IN, goServers: 'not json' } }, async P => {
    assert.equal(await P.page.textContent('#setVer'), 'Orbelline ' + VERSION);
    assert.deepEqual(await P.page.evaluate(() => SRV.countries), []);
  }));

test('missing or failing bindings leave the page working', async () => {
  await withPage({ missing: BINDINGS }, async P => {
    assert.equal(await P.visible('#login'), true);
    assert.equal(await P.page.isDisabled('#wMin'), true);
    await P.page.click('#wMin', { force: true });
    await P.run(120000);
  });
  const fail = {};
  for (const n of BINDINGS) fail[n] = { reject: true };
  fail.goGetSub = SIGNED_IN.goGetSub;
  fail.goServers = { throw: true };
  await withPage({ answers: fail }, async P => {
    assert.equal(await P.visible('#login'), false);
    assert.equal(await P.page.textContent('#setVer'), 'Orbelline ' + VERSION);
    await P.run(120000);
    assert.equal(await P.page.evaluate(() => MAPTAB), true, 'a failed read keeps the map entry');
  });
  await withPage({ answers: { goGetSub: { reject: true }, goHasToken: { reject: true } } }, async P => {
    assert.equal(await P.visible('#login'), true);
    assert.ok(!names(await P.calls()).includes('goServers'));
  });
});

test('a second message replaces the first and stays a full 3.5 seconds', () => withPage({}, async P => {
  const up = () => P.page.evaluate(() => document.getElementById('toast').classList.contains('show'));
  await P.push('toast("первое")');
  assert.equal(await up(), true);
  await P.run(2000);
  await P.push('toast("второе", "var(--ok)")');
  assert.equal(await P.page.textContent('#toastTx'), 'второе');
  assert.equal(await P.page.evaluate(() => document.getElementById('toast').style.borderColor), 'var(--ok)');
  await P.run(3000);
  assert.equal(await up(), true, 'still up 5 s after the first');
  await P.run(499);
  assert.equal(await up(), true);
  await P.run(2);
  assert.equal(await up(), false);
  await P.push('toast("третье")');
  assert.equal(await P.page.evaluate(() => document.getElementById('toast').style.borderColor), 'var(--bd)');
}));

test('the log keeps only whole lines of its last 150,000 characters', () => withPage({}, async P => {
  // 2,000 lines of 99 characters plus a line break: 200,000; one more character overflows.
  const r = await P.page.evaluate(() => {
    const line = i => ('L' + String(i).padStart(5, '0')).padEnd(99, '.');
    for (let i = 0; i < 2000; i++) obLog(line(i));
    const before = document.getElementById('logv').textContent.length;
    obLog('');
    const t = document.getElementById('logv').textContent;
    return { before, len: t.length, head: t.slice(0, 6), tail: t.slice(-101) };
  });
  assert.equal(r.before, 200000, 'nothing dropped at the limit');
  // 200,001 characters: the last 150,000 start inside line 500, so line 501 is the first whole one.
  assert.equal(r.head, 'L00501');
  assert.equal(r.len, 149901);
  assert.equal(r.tail, 'L01999'.padEnd(99, '.') + '\n\n');
}));

test('the log cut keeps a line that starts exactly at the limit', () => withPage({}, async P => {
  const r = await P.page.evaluate(() => {
    obLog('x'.repeat(50000));           // 50,001 with its break
    obLog('y'.repeat(149998));          // 200,000
    obLog('');                          // 200,001: the kept part starts with the y line
    const t = document.getElementById('logv').textContent;
    return { len: t.length, head: t[0] };
  });
  assert.deepEqual(r, { len: 150000, head: 'y' });
}));

test('navigation shows exactly one section and marks its button', () => withPage({ answers: SIGNED_IN }, async P => {
  assert.deepEqual(await sectionsShown(P), ['vpn']);
  assert.deepEqual(await activeNav(P), ['vpn']);
  for (const [target, sec, mark] of [
    ['logs', 'logs', 'logs'], ['split', 'split', 'split'], ['map', 'map', 'map'], ['settings', 'settings', 'settings'],
    ['diag', 'test', 'settings'], ['test', 'test', 'settings'], ['vpn', 'vpn', 'vpn'], ['nowhere', 'vpn', 'vpn'],
  ]) {
    await P.page.evaluate(s => nav(s), target);
    assert.deepEqual(await sectionsShown(P), [sec], target);
    assert.deepEqual(await activeNav(P), [mark], target);
  }
  await P.page.click('#side .nb[data-nav="logs"]');
  assert.deepEqual(await sectionsShown(P), ['logs']);
  await P.clearCalls();
  await P.page.click('#side .nb[data-nav="settings"]');
  const seq = names(await P.calls());
  for (const n of ['goRefreshSubs', 'goMapTabState', 'goFragState', 'goAutoSwitchState']) assert.ok(seq.includes(n), n);
}));

test('nav("map") with the map entry hidden shows the server screen', () =>
  withPage({ answers: { ...SIGNED_IN, goMapTabState: '0' } }, async P => {
    assert.equal(await P.visible('#navMap'), false);
    await P.page.evaluate(() => nav('logs'));
    await P.page.evaluate(() => nav('map'));
    assert.deepEqual(await sectionsShown(P), ['vpn']);
    assert.deepEqual(await activeNav(P), ['vpn']);
    // Turning the entry off while the map is shown leaves the map as well.
    await P.page.evaluate(() => { setMapTab(true); nav('map'); });
    assert.deepEqual(await sectionsShown(P), ['map']);
    await P.page.evaluate(() => setMapTab(false));
    assert.deepEqual(await sectionsShown(P), ['vpn']);
  }));

test('title bar buttons call the window bindings', () => withPage({}, async P => {
  await P.clearCalls();
  await P.page.click('#wMin');
  await P.page.click('#wMax');
  await P.page.click('#wClose');
  await P.page.dispatchEvent('#drag', 'mousedown', { button: 0 });
  await P.page.dispatchEvent('#drag', 'mousedown', { button: 2 });
  assert.deepEqual(names(await P.calls()), ['goMin', 'goMax', 'goClose', 'goDrag']);
  const titles = await P.page.evaluate(() => ['wMin', 'wMax', 'wClose'].map(id => {
    const b = document.getElementById(id); return b.textContent + '|' + b.title;
  }));
  assert.deepEqual(titles, ['_|Свернуть', '□|Во весь экран', '✕|Закрыть']);
}));

test('polls marked idle-skipped rest while the window is inactive', () => withPage({ answers: SIGNED_IN }, async P => {
  await P.page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal(await P.page.evaluate(() => document.documentElement.dataset.anim), 'off');
  await P.clearCalls();
  await P.run(120000);
  assert.equal(await P.count('goLoadAll'), 0);
  assert.equal(await P.count('goConflicts'), 0);
  assert.equal(await P.count('goConnState'), 24, 'reconciliation goes on');
  // Any pointer movement wakes the page up.
  await P.page.mouse.move(300, 300);
  await P.page.mouse.move(310, 320);
  assert.equal(await P.page.evaluate(() => document.documentElement.dataset.anim), 'on');
  await P.clearCalls();
  await P.run(60000);
  assert.equal(await P.count('goLoadAll'), 1);
  assert.equal(await P.count('goConflicts'), 6);
}));

test('script errors and unhandled rejections are reported', () => withPage({}, async P => {
  await P.clearCalls();
  await P.page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'throw new Error("boom")';
    document.body.appendChild(s);
    Promise.reject(new Error('lost'));
    Promise.reject('plain');
  });
  let msgs = [];
  for (let i = 0; i < 100 && msgs.length < 3; i++) {
    await new Promise(r => setTimeout(r, 20));
    msgs = (await P.calls('goJsError')).map(c => c.args[0]);
  }
  P.pageErrors.length = 0;
  assert.ok(msgs.some(m => /boom @\d+:\d+$/.test(m)), msgs.join(' | '));
  assert.ok(msgs.includes('promise: lost'), msgs.join(' | '));
  assert.ok(msgs.includes('promise: plain'), msgs.join(' | '));
}));

test('activity: a page shown without focus rests until it is touched', () => withPage({
  answers: SIGNED_IN, init: () => { document.hasFocus = () => false; },
}, async P => {
  assert.equal(await P.page.evaluate(() => document.documentElement.dataset.anim), 'off');
  await P.page.mouse.move(200, 200);
  await P.page.mouse.move(220, 240);
  assert.equal(await P.page.evaluate(() => document.documentElement.dataset.anim), 'on');
  // Left alone again, it rests without waiting for a blur that never comes.
  await P.run(91000);
  assert.equal(await P.page.evaluate(() => document.documentElement.dataset.anim), 'off');
}));

test('activity: blur puts the page to sleep, any of these wakes it', () => withPage({ answers: SIGNED_IN }, async P => {
  for (const [sleep, wake] of [
    ['blur', 'focus'], ['blur', 'pointermove'], ['blur', 'pointerdown'], ['blur', 'keydown'], ['blur', 'wheel'],
  ]) {
    const anim = await P.page.evaluate(([s, w]) => {
      window.dispatchEvent(new Event(s));
      const asleep = document.documentElement.dataset.anim;
      document.body.dispatchEvent(new Event(w, { bubbles: true }));
      return [asleep, document.documentElement.dataset.anim];
    }, [sleep, wake]);
    assert.deepEqual(anim, ['off', 'on'], wake);
  }
}));
