'use strict';
// The update card, the banner, the sidebar dot and the beta switch against the
// application's update pushes.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, SIGNED_IN, openSettings, checkSwitchShowsSetting, VERSION } = require('./harness');

after(closeBrowser);

const text = (P, sel) => P.page.evaluate(s => document.querySelector(s).textContent, sel);
const dotLit = P => P.page.evaluate(() => document.getElementById('updDot').classList.contains('on'));
const toastColour = P => P.page.evaluate(() => document.getElementById('toast').style.borderColor);
// The parts of a line drawn apart from plain text: [tag, text, colour].
const marked = (P, sel) => P.page.evaluate(s => [...document.querySelector(s).children]
  .map(e => [e.tagName.toLowerCase(), e.textContent, e.style.color]), sel);

const NEWER = { beta: false, current: VERSION, newer: true, notes: 'n', remote: '1.12.0' };
const SAME = { beta: false, current: VERSION, newer: false, notes: '', remote: VERSION };

test('the card starts checking, with no core versions and the check button', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    await openSettings(P);
    assert.equal(await P.visible('#cardUpd'), true);
    assert.equal(await text(P, '#cardUpd .ctitle'), 'Обновления');
    assert.equal(await text(P, '#updVer'), `Текущая версия: ${VERSION} · проверяю обновления…`);
    assert.deepEqual(await marked(P, '#updVer'), [['b', VERSION, '']]);
    assert.equal(await text(P, '#updCores'), 'Ядра: Xray — · sing-box —');
    assert.deepEqual((await marked(P, '#updCores')).map(m => m[1]), ['Xray', 'sing-box']);
    assert.equal(await text(P, '#updBtn'), 'Проверить обновления');
    assert.equal(await P.visible('#updBanner'), false);
    assert.equal(await dotLit(P), false);
  }));

test('a newer release lights the dot, renames the button and shows the banner; the latest one does not', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    await openSettings(P);
    await P.push(`obUpd(${JSON.stringify(SAME)})`);
    assert.equal(await text(P, '#updVer'), `Текущая версия: ${VERSION} · последняя`);
    assert.deepEqual(await marked(P, '#updVer'), [['b', VERSION, ''], ['span', 'последняя', 'var(--teal)']]);
    assert.equal(await P.visible('#updBanner'), false);
    assert.equal(await dotLit(P), false);
    assert.equal(await text(P, '#updBtn'), 'Проверить обновления');

    await P.push(`obUpd(${JSON.stringify(NEWER)})`);
    assert.equal(await text(P, '#updVer'), `Текущая версия: ${VERSION} · доступна 1.12.0`);
    assert.deepEqual((await marked(P, '#updVer'))[1], ['span', 'доступна 1.12.0', 'var(--amb2)']);
    assert.equal(await dotLit(P), true);
    assert.equal(await text(P, '#updBtn'), 'Обновить до 1.12.0');
    assert.equal(await P.visible('#updBanner'), true);
    assert.equal(await text(P, '#updBanner .ctitle'), 'Доступно обновление');
    assert.equal(await text(P, '#updBanVer'), 'Orbelline 1.12.0');

    // The check failing later says so, with the page's own version.
    await P.push('obUpd({"err":"нет связи"})');
    assert.equal(await text(P, '#updVer'), `Текущая версия: ${VERSION} · сервер обновлений недоступен`);
  }));

test('a remote version with markup is shown as text', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    await P.push(`obUpd(${JSON.stringify({ ...NEWER, remote: '<img src=x onerror=alert(1)>' })})`);
    assert.equal(await text(P, '#updBanVer'), 'Orbelline <img src=x onerror=alert(1)>');
    assert.equal(await P.page.evaluate(() => document.querySelectorAll('#updBanner img, #updVer img').length), 0);
  }));

test('the banner: ✕ hides it until the next check with a newer release; "Обновить" starts the update', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    await P.push(`obUpd(${JSON.stringify(NEWER)})`);
    await P.page.click('#updClose');
    assert.equal(await P.visible('#updBanner'), false);
    assert.equal(await P.count('goUpdate'), 0);
    await P.push(`obUpd(${JSON.stringify(NEWER)})`);
    assert.equal(await P.visible('#updBanner'), true);

    await P.clearCalls();
    await P.page.click('#updGo');
    await P.settle();
    assert.equal(await P.visible('#updBanner'), false);
    assert.equal(await P.count('goUpdate'), 1);
    assert.equal(await P.page.textContent('#toastTx'), 'Скачиваю обновление…');
  }));

test('the card button starts the update and says it is checking', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    await openSettings(P);
    await P.clearCalls();
    await P.page.click('#updBtn');
    await P.settle();
    assert.deepEqual(await P.calls('goUpdate'), [{ name: 'goUpdate', args: [] }]);
    assert.equal(await P.page.textContent('#toastTx'), 'Проверяю обновление…');
  }));

test('update messages: the text in teal when ok, in red when not, "готово" without one', async () => {
  const cases = [
    [{ ok: false, msg: 'Обновление уже идёт…' }, 'Обновление уже идёт…', 'var(--red)'],
    [{ ok: false, latest: true, msg: `У вас последняя версия (${VERSION})` }, `У вас последняя версия (${VERSION})`, 'var(--red)'],
    [{ ok: true, msg: 'Обновление 1.12.0 устанавливается…' }, 'Обновление 1.12.0 устанавливается…', 'var(--teal)'],
    [{ ok: true }, 'готово', 'var(--teal)'],
  ];
  await withPage({ answers: SIGNED_IN }, async P => {
    for (const [r, msg, colour] of cases) {
      await P.push(`obUpdMsg(${JSON.stringify(r)})`);
      assert.equal(await P.page.textContent('#toastTx'), msg);
      assert.equal(await toastColour(P), colour, msg);
    }
  });
});

test('core versions fill the line; a core without one shows a dash, hysteria is not shown', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    await P.push('obVersions({"app":"1","hysteria":"app/2.6.1","singbox":"","xray":"Xray 25.3.6 (Xray, Penetrates Everything.)"})');
    assert.equal(await text(P, '#updCores'), 'Ядра: Xray Xray 25.3.6 (Xray, Penetrates Everything.) · sing-box —');
    assert.deepEqual((await marked(P, '#updCores')).map(m => m[1]), ['Xray', 'sing-box']);
  }));

// A failed read of the beta setting shows it on.
test('the beta switch is on for "1" and for a failed read', () =>
  checkSwitchShowsSetting('goBetaState', '#cardUpd', '#sw-beta',
    [['1', true], [' 1\n', true], ['0', false], ['', false], [{ reject: true }, true], [{ throw: true }, true]]));

test('turning the beta switch on and off writes the choice and says so', () =>
  withPage({ answers: { ...SIGNED_IN, goBetaState: '0' } }, async P => {
    await openSettings(P);
    for (const [arg, msg, colour] of [['1', 'Бета-обновления включены — новые версии раньше всех', 'var(--acc)'],
      ['0', 'Бета-обновления выключены — только стабильные', 'var(--dim)']]) {
      await P.clearCalls();
      await P.page.click('#cardUpd .sw');
      await P.settle();
      assert.deepEqual(await P.calls('goBeta'), [{ name: 'goBeta', args: [arg] }]);
      assert.equal(await P.page.textContent('#toastTx'), msg);
      assert.equal(await toastColour(P), colour);
      assert.equal(await P.page.isChecked('#sw-beta'), arg === '1');
    }
  }));

test('without the update bindings the button and the beta switch are disabled', () =>
  withPage({ answers: SIGNED_IN, missing: ['goUpdate', 'goBeta'] }, async P => {
    await openSettings(P);
    assert.equal(await P.page.isDisabled('#updBtn'), true);
    assert.equal(await P.page.isDisabled('#sw-beta'), true);
  }));
