'use strict';
// The character engine and the map, judged by the pixels on their canvases.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { withPage, closeBrowser, CATALOGUE } = require('./harness');

after(closeBrowser);

const SIGNED_IN = { goGetSub: 'vless://key-of-the-user' };
const MAP_CATALOGUE = {
  countries: [
    { key: 'de', name: 'Германия', cc: 'de', protos: [{ i: 0, label: 'Reality', proto: 'reality', modes: 'both', kind: 'direct' }] },
    { key: 'se2', name: 'Швеция', cc: 'se', protos: [{ i: 2, label: 'Reality', proto: 'reality', modes: 'both', kind: 'direct' }] },
    { key: 'ru', name: 'Россия', cc: 'ru', protos: [{ i: 12, label: 'Reality', proto: 'reality', modes: 'both', kind: 'direct' }] },
    { key: 'kz', name: 'Казахстан', cc: 'kz', protos: [{ i: 13, label: 'Reality', proto: 'reality', modes: 'both', kind: 'direct' }] },
  ],
  test: [],
  version: CATALOGUE.version,
};

// Intersection and resize observers answer on real frames, not on the fake clock.
async function until(P, fn, arg, what) {
  for (let i = 0; i < 200; i++) {
    if (await P.page.evaluate(fn, arg)) return;
    await new Promise(r => setTimeout(r, 25));
  }
  assert.fail('timed out waiting for ' + what);
}
// Still scenes have drawn by then; running ones draw once the fake clock moves.
async function scenesReady(P) {
  await until(P, () => OBA.scenes.length >= 2 && OBA.scenes.slice(0, 2).every(s => s.vis), null, 'scenes');
  await P.run(100);
}

// Lit pixels of a canvas: how many, and their mean colour.
function canvasInk(selector) {
  const cv = document.querySelector(selector);
  const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  let n = 0, r = 0, g = 0, b = 0;
  for (let i = 0; i < d.length; i += 4) {
    if (d[i + 3] < 40) continue;
    n++; r += d[i]; g += d[i + 1]; b += d[i + 2];
  }
  return n ? { n, r: r / n, g: g / n, b: b / n } : { n: 0, r: 0, g: 0, b: 0 };
}

test('noise and hash give the values worked out by hand from the algorithm', () => withPage({}, async P => {
  // Park–Miller (16807, 2^31 − 1, seed 1337) Fisher–Yates shuffle from the top;
  // lattice value = perm[perm[perm[x] + y] + z] / 255 with smoothstep blending.
  const got = await P.page.evaluate(() => ({
    hash: [0, 1, 42, 1337, -1, 123456789].map(n => OBA.hash(n)),
    n2: [[0, 0], [0.5, 0.5], [3.25, -1.75], [300.1, 7.9]].map(a => OBA.noise2(...a)),
    n3: [[0, 0, 0], [0.5, 0.25, 0.75], [-2.3, 4.6, 9.1]].map(a => OBA.noise3(...a)),
  }));
  const want = {
    hash: [0, 0.191972473448136, 0.965634045648769, 0.2655260833598501, 0.12561847621705813, 0.45456358521584506],
    n2: [0.7058823529411765, 0.5215686274509804, 0.5118183210784314, 0.34779507450980596],
    n3: [0.7333333333333333, 0.47585401348039214, 0.5784112037647057],
  };
  for (const k of Object.keys(want)) {
    want[k].forEach((w, i) => assert.ok(Math.abs(got[k][i] - w) < 1e-12, `${k}[${i}]: ${got[k][i]} ≠ ${w}`));
  }
}));

test('ramp interpolates through its stops with rounded components', () => withPage({}, async P => {
  const r = await P.page.evaluate(() => [OBA.ramp(['#000000', '#ff8000'], 3), OBA.ramp(['#000', '#fff', '#000'], 5)]);
  assert.deepEqual(r, [
    ['rgb(0,0,0)', 'rgb(128,64,0)', 'rgb(255,128,0)'],
    ['rgb(0,0,0)', 'rgb(128,128,128)', 'rgb(255,255,255)', 'rgb(128,128,128)', 'rgb(0,0,0)'],
  ]);
}));

test('the ring draws in each state, in a colour of its own', () => withPage({ answers: SIGNED_IN }, async P => {
  await scenesReady(P);
  const ink = {};
  for (const st of ['off', 'busy', 'on']) {
    await P.page.evaluate(s => {
      const b = document.getElementById('power');
      b.classList.toggle('busy', s === 'busy');
      b.classList.toggle('on', s === 'on');
    }, st);
    await P.settle();
    ink[st] = await P.page.evaluate(canvasInk, '#power canvas.ac');
    assert.ok(ink[st].n > 300, `${st}: ${ink[st].n} lit pixels`);
  }
  assert.ok(ink.on.g > ink.on.r, 'on is teal: ' + JSON.stringify(ink.on));
  assert.ok(ink.busy.r > ink.busy.g && ink.busy.g > ink.busy.b, 'busy is amber: ' + JSON.stringify(ink.busy));
  const dist = (a, b) => Math.hypot(a.r - b.r, a.g - b.g, a.b - b.b);
  assert.ok(dist(ink.off, ink.busy) > 12, 'off and busy differ: ' + JSON.stringify([ink.off, ink.busy]));
  assert.ok(dist(ink.off, ink.on) > 40 && dist(ink.busy, ink.on) > 40);
  await P.run(700);
  assert.equal(await P.page.textContent('#ringStatus'), 'весь компьютер · ● online');
}));

test('a flag with a black stripe shows that stripe grey; every image of it is switched', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    await until(P, () => /^data:image\/png/.test(FLAGS.de), null, 'converted flags');
    const px = await P.page.evaluate(() => new Promise(done => {
      const img = new Image();
      img.onload = () => {
        const cv = document.createElement('canvas');
        cv.width = img.width; cv.height = img.height;
        const g = cv.getContext('2d');
        g.drawImage(img, 0, 0);
        const at = (x, y) => [...g.getImageData(x, y, 1, 1).data];
        done({ size: [img.width, img.height], black: at(0, 0), red: at(0, 18), gold: at(0, 42) });
      };
      img.src = FLAGS.de;
    }));
    assert.deepEqual(px.size, [72, 48]);
    assert.deepEqual(px.black, [110, 110, 110, 255]);
    assert.deepEqual(px.red, [221, 0, 0, 255]);
    assert.deepEqual(px.gold, [255, 206, 0, 255]);
    const srcs = await P.page.evaluate(() => [document.querySelector('#clist .crow[data-ci="0"] img').getAttribute('src'),
      document.getElementById('cpFlag').getAttribute('src')]);
    assert.deepEqual(srcs, await P.page.evaluate(() => [FLAGS.de, FLAGS.de]));
  }));

test('the vignette is drawn into the background field: clear in the middle, 55 % black at the corners', () =>
  withPage({ answers: SIGNED_IN }, async P => {
    await scenesReady(P);
    const a = await P.page.evaluate(() => {
      const cv = document.querySelector('#bg canvas.ac'), g = cv.getContext('2d');
      const at = (x, y) => [...g.getImageData(x, y, 1, 1).data];
      // A character of the field may sit anywhere: only black pixels count.
      const veil = (x, y, w, h) => {
        const d = g.getImageData(x, y, w, h).data, out = new Set();
        for (let i = 0; i < d.length; i += 4) if (!d[i] && !d[i + 1] && !d[i + 2]) out.add(d[i + 3]);
        return [...out];
      };
      const W = cv.width, H = cv.height;
      // Edge midpoints lie on the ellipse at 1/sqrt(2) of the way to a corner.
      return { corners: [veil(0, 0, 2, 2), veil(W - 2, H - 2, 2, 2)], middle: veil((W >> 1) - 20, (H >> 1) - 20, 40, 40),
        edge: veil(0, (H >> 1) - 1, 1, 2), expect: Math.round((1 / Math.SQRT2 - 0.55) / 0.45 * 0.55 * 255) };
    });
    assert.deepEqual(a.middle, [0]);
    for (const c of a.corners) assert.ok(c.length && c.every(v => v >= 138 && v <= 140), String(c));
    assert.ok(a.edge.length && a.edge.every(v => Math.abs(v - a.expect) <= 2), a.edge + ' vs ' + a.expect);
  }));

test('the background field hands the canvas one band a frame, and the pointer\'s patch every frame', () =>
  withPage({ answers: SIGNED_IN, fx: 'on', init: () => {
    // What each canvas is given: the rows of every put.
    window.__puts = [];
    const put = CanvasRenderingContext2D.prototype.putImageData;
    CanvasRenderingContext2D.prototype.putImageData = function (im, x, y, dx, dy, dw, dh) {
      const cls = this.canvas.className;
      if (cls === 'ac' || cls === 'sp') {
        if (this.canvas.parentElement && this.canvas.parentElement.id === 'bg')
          window.__puts.push([cls, dy === undefined ? y : y + dy, dy === undefined ? im.height : dh]);
      }
      return put.apply(this, arguments);
    };
  } }, async P => {
    await scenesReady(P);
    const H = await P.page.evaluate(() => document.querySelector('#bg canvas.ac').height);
    await P.run(1000);
    await P.page.evaluate(() => { window.__puts.length = 0; });
    await P.run(80 * 8);
    const field = (await P.page.evaluate(() => window.__puts)).filter(p => p[0] === 'ac');
    assert.ok(field.length >= 7, 'frames: ' + field.length);
    const bh = Math.ceil(H / 4), rows = new Set();
    for (const [, y, h] of field) {
      assert.ok(h <= bh && y % bh === 0, 'one band: ' + y + '+' + h);
      for (let r = y; r < y + h; r++) rows.add(r);
    }
    assert.equal(rows.size, H, 'four frames cover the window');
    // The pointer's patch: opaque round it, nothing far from it; gone when it leaves.
    await P.page.mouse.move(400, 400);
    await P.run(160);
    const spot = () => P.page.evaluate(() => {
      const g = document.querySelector('#bg canvas.sp').getContext('2d'), a = (x, y) => g.getImageData(x, y, 1, 1).data[3];
      return [a(400, 400), a(400 + 140, 400), a(400 + 200 + 40, 400)];
    });
    assert.deepEqual(await spot(), [255, 255, 0]);
    await P.page.evaluate(() => document.dispatchEvent(new MouseEvent('mouseleave')));
    await P.run(160);
    assert.deepEqual(await spot(), [0, 0, 0]);
  }));

test('the selected flag waves on its canvas while the picture keeps frame 0', () =>
  withPage({ answers: SIGNED_IN, fx: 'on' }, async P => {
    await until(P, () => /^data:image\/png/.test(FLAGS.de), null, 'converted flags');
    const look = () => P.page.evaluate(() => {
      const cv = document.getElementById('cpWave'), img = document.getElementById('cpFlag');
      const d = cv.getContext('2d').getImageData(0, 0, 72, 48).data;
      return { waving: cv.parentElement.classList.contains('waving'), still: img.getAttribute('src') === FLAGS.de,
        pixels: Array.from(d).join(','), black: Array.from(d.slice(0, 4)) };
    });
    await P.run(500);
    const a = await look();
    await P.run(330);
    const b = await look();
    assert.ok(a.waving && a.still && b.still, JSON.stringify([a.waving, a.still, b.still]));
    assert.notEqual(a.pixels, b.pixels, 'the frames move');
    assert.ok([a.black, b.black].some(px => px.join() === '110,110,110,255'), 'the black stripe waves grey');
    await P.page.evaluate(() => { document.documentElement.dataset.fx = 'off'; });
    await P.settle();
    assert.equal((await look()).waving, false, 'still: the picture at frame 0 shows');
  }));

test('effects off: every loop stops after one still frame', () => withPage({ answers: SIGNED_IN, fx: 'on' }, async P => {
  await scenesReady(P);
  await P.run(2000);
  const running = await P.page.evaluate(() => OBA.scenes.map(s => s.draws));
  assert.ok(running[0] >= 15 && running[1] >= 30, 'both scenes animate: ' + running);
  await P.page.evaluate(() => { document.documentElement.dataset.fx = 'off'; });
  await P.settle();
  const still = await P.page.evaluate(() => ({ draws: OBA.stats.draws, each: OBA.scenes.map(s => s.draws) }));
  assert.deepEqual(still.each.slice(0, 2), running.slice(0, 2).map(n => n + 1), 'one still frame each');
  await P.run(10000);
  assert.equal(await P.page.evaluate(() => OBA.stats.draws), still.draws, 'no draw in 10 s');
  // Back on: the loops run again.
  await P.page.evaluate(() => { document.documentElement.dataset.fx = 'on'; });
  await P.run(1000);
  assert.ok(await P.page.evaluate(() => OBA.stats.draws) > still.draws + 10);
}));

test('a hidden document draws nothing; on return scene time jumps at most 0.1 s', () =>
  withPage({ answers: SIGNED_IN, fx: 'on' }, async P => {
    await scenesReady(P);
    await P.run(1000);
    const setHidden = h => P.page.evaluate(v => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => v });
      document.dispatchEvent(new Event('visibilitychange'));
    }, h);
    await setHidden(true);
    await P.settle();
    const before = await P.page.evaluate(() => ({ draws: OBA.stats.draws, t: OBA.scenes.map(s => s.t) }));
    await P.run(10000);
    assert.equal(await P.page.evaluate(() => OBA.stats.draws), before.draws, 'nothing drawn while hidden');
    await setHidden(false);
    await P.run(100);
    const back = await P.page.evaluate(() => ({ draws: OBA.stats.draws, t: OBA.scenes.map(s => s.t) }));
    assert.ok(back.draws > before.draws, 'drawing resumes');
    for (const i of [0, 1]) {
      // 100 ms of running time after the return, plus at most 0.1 s of jump.
      assert.ok(back.t[i] - before.t[i] <= 0.2 + 1e-9, `scene ${i} moved ${back.t[i] - before.t[i]} s`);
    }
  }));

test('the window unfocused: no scene draws', () => withPage({ answers: SIGNED_IN, fx: 'on' }, async P => {
  await scenesReady(P);
  await P.page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await P.settle();
  const n = await P.page.evaluate(() => OBA.stats.draws);
  await P.run(10000);
  assert.equal(await P.page.evaluate(() => OBA.stats.draws), n);
}));

test('a focused page nobody touches stops drawing after 90 s, its polls go on; input wakes it', () =>
  withPage({ answers: SIGNED_IN, fx: 'on' }, async P => {
    await scenesReady(P);
    await P.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const quiet = () => P.page.evaluate(() => document.documentElement.dataset.quiet);
    await P.run(60000);
    assert.equal(await quiet(), 'off', 'still drawing at 60 s');
    await P.run(31000);
    assert.equal(await quiet(), 'on');
    assert.equal(await P.page.evaluate(() => document.documentElement.dataset.anim), 'on', 'polls are not idle');
    const n = await P.page.evaluate(() => OBA.stats.draws);
    await P.clearCalls();
    await P.run(10000);
    assert.equal(await P.page.evaluate(() => OBA.stats.draws), n, 'no draw while quiet');
    assert.ok(await P.count('goConflicts') >= 1, 'the conflict poll goes on');
    await P.page.evaluate(() => window.dispatchEvent(new PointerEvent('pointermove')));
    await P.run(1000);
    assert.equal(await quiet(), 'off');
    assert.ok(await P.page.evaluate(() => OBA.stats.draws) > n, 'drawing resumes on input');
  }));

test('under the sign-in screen only the key moves; the rest starts once it is gone', () =>
  withPage({ fx: 'on' }, async P => {
    await until(P, () => OBA.scenes.length === 3 && OBA.scenes.every(s => s.vis), null, 'scenes');
    await P.run(2000);
    const under = await P.page.evaluate(() => OBA.scenes.map(s => s.draws));
    assert.deepEqual(under.slice(0, 2), [0, 0], 'background and ring rest');
    assert.ok(under[2] >= 30, 'the key turns: ' + under[2]);
    await P.page.evaluate(() => document.getElementById('login').classList.add('hide'));
    await P.settle();
    await until(P, () => !OBA.scenes[2].vis, null, 'the key off screen');
    await P.run(2000);
    const after = await P.page.evaluate(() => OBA.scenes.map(s => s.draws));
    assert.ok(after[0] >= 15 && after[1] >= 30, 'background and ring run: ' + after);
    assert.ok(after[2] - under[2] <= 1, 'the key rests off screen');
  }));

// A globe on a stage of its own, drawn once as a still frame.
async function globeInk(P, land) {
  await P.page.evaluate(land => {
    if (land !== null) OB_LAND = land;
    const st = document.createElement('div');
    st.className = 'stage';
    st.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:400px;z-index:999';
    st.innerHTML = '<canvas class="ac"></canvas>';
    document.body.appendChild(st);
    window.__globe = { st, G: OBA.globe(st, { nodes: () => [], links: () => [] }) };
  }, land);
  await until(P, () => window.__globe.G.scene.draws > 0, null, 'the globe\'s still frame');
  return P.page.evaluate(() => {
    const { st, G } = window.__globe;
    const cv = st.querySelector('canvas');
    const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    let amber = 0, other = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] < 40) continue;
      // The land ramp is amber; sea, graticule and halo are teal or grey.
      if (d[i] > 50 && d[i] > d[i + 1] * 1.2 && d[i] > d[i + 2] + 40) amber++; else other++;
    }
    st.remove();
    return { draws: G.scene.draws, amber, other };
  });
}

test('an empty land mask draws a globe of sea only', () => withPage({}, async P => {
  const real = await globeInk(P, null);
  assert.equal(real.draws, 1);
  assert.ok(real.amber > 2000 && real.other > 2000, 'control: land and sea both drawn ' + JSON.stringify(real));
  for (const mask of ['', 'not base64!']) {
    const empty = await globeInk(P, mask);
    assert.equal(empty.amber, 0, JSON.stringify(empty));
    assert.ok(empty.other > 2000, 'the sea is still drawn');
  }
}));

async function openMap(P) {
  await P.page.evaluate(() => nav('map'));
  await until(P, () => GLOBE && GLOBE.scene.vis && GLOBE.scene.draws > 0 && GLOBE.screenOf('de'), null, 'globe');
  const box = await P.page.locator('#globeStage').boundingBox();
  const nodes = await P.page.evaluate(() => Object.fromEntries(mapNodes.map(n => [n.key, GLOBE.screenOf(n.key)])));
  const at = (key, dx, dy) => [box.x + nodes[key].x + dx, box.y + nodes[key].y + dy];
  return { box, nodes, at };
}
const picked = P => P.page.evaluate(() => GLOBE.picked());

test('the map: nodes with coordinates, nearest pick within 26 px, a click locks', () =>
  withPage({ answers: { ...SIGNED_IN, goServers: JSON.stringify(MAP_CATALOGUE) } }, async P => {
    const M = await openMap(P);
    assert.deepEqual(Object.keys(M.nodes), ['de', 'se', 'ru'], 'kz has no coordinates; se2 found by its code');
    assert.deepEqual(await P.page.$$eval('#mapChips .mchip', cs => cs.map(c => c.textContent)), ['Германия', 'Швеция', 'Россия']);
    assert.equal(await P.page.textContent('#mapHint'), 'не подключено · наведите на страну или потяните глобус');
    // 20 px from de, on the side away from se: de is the nearest.
    const away = (a, b, d) => {
      const vx = M.nodes[a].x - M.nodes[b].x, vy = M.nodes[a].y - M.nodes[b].y, n = Math.hypot(vx, vy);
      return M.at(a, vx / n * d, vy / n * d);
    };
    await P.page.mouse.move(...away('de', 'se', 20));
    assert.deepEqual(await picked(P), { key: 'de', locked: false });
    assert.equal(await P.page.textContent('#mapHint'), 'Германия · Франкфурт — доступно для подключения');
    await P.page.mouse.move(...away('de', 'se', 30));
    assert.deepEqual(await picked(P), { key: null, locked: false }, '30 px is too far');
    await P.page.mouse.move(...away('ru', 'de', 25));
    assert.deepEqual(await picked(P), { key: 'ru', locked: false });
    // A click locks: moving away keeps the pick; a second click releases it.
    await P.page.mouse.click(...M.at('ru', 2, 1));
    assert.deepEqual(await picked(P), { key: 'ru', locked: true });
    await P.page.mouse.move(M.box.x + 5, M.box.y + 5);
    assert.deepEqual(await picked(P), { key: 'ru', locked: true });
    await P.page.mouse.click(...M.at('ru', 0, 0));
    assert.deepEqual(await picked(P), { key: 'ru', locked: false });
    await P.page.mouse.move(M.box.x + 5, M.box.y + 5);
    assert.deepEqual(await picked(P), { key: null, locked: false });
    // Chips: hover picks, leaving unpicks, a click locks.
    await P.page.hover('#mapChips .mchip[data-key="se"]');
    assert.deepEqual(await picked(P), { key: 'se', locked: false });
    await P.page.mouse.move(M.box.x + 5, M.box.y + 5);
    assert.deepEqual(await picked(P), { key: null, locked: false });
    await P.page.click('#mapChips .mchip[data-key="se"]');
    await P.page.mouse.move(M.box.x + 5, M.box.y + 5);
    assert.deepEqual(await picked(P), { key: 'se', locked: true });
    assert.equal(await P.page.textContent('#mapHint'), 'Швеция · Гётеборг — доступно для подключения');
  }));

test('the map: states, the user\'s position and links', () =>
  withPage({ answers: { ...SIGNED_IN, goServers: JSON.stringify(MAP_CATALOGUE) } }, async P => {
    const geo = [];
    await P.page.route('https://ipapi.co/**', r => { geo.push('first'); r.fulfill({ status: 503, body: '' }); });
    await P.page.route('https://ipwho.is/**', r => {
      geo.push('second');
      r.fulfill({ status: 200, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' },
        body: JSON.stringify({ latitude: 59.93, longitude: 30.31, city: 'Санкт-Петербург' }) });
    });
    await P.push('obPing(2, 0, false)');
    await P.push('obConnRes({"ok":true,"req":null,"st":{"on":true,"idx":0,"exit":"203.0.113.7","mode":"tun"}})');
    await openMap(P);
    await until(P, () => mapNodes.some(n => n.key === 'you'), null, 'the user\'s node');
    assert.deepEqual(geo, ['first', 'second']);
    const r = await P.page.evaluate(() => ({
      nodes: mapNodes.map(n => [n.key, n.state, n.label]),
      links: mapLinks.map(l => [l.a, l.b, l.hot]),
      chips: [...document.querySelectorAll('#mapChips .mchip i')].map(i => i.style.background),
    }));
    assert.deepEqual(r.nodes, [['de', 'ok', 'DE ● online'], ['se', 'idle', 'SE'], ['ru', 'failed', 'RU !!'], ['you', 'you', 'ВЫ']]);
    assert.deepEqual(r.links, [['you', 'de', true], ['you', 'se', false], ['you', 'ru', false]]);
    assert.deepEqual(r.chips, ['rgb(43, 217, 168)', 'rgb(255, 184, 74)', 'rgb(255, 77, 94)']);
    assert.equal(await P.page.textContent('#mapHint'), 'Вы · Санкт-Петербург — подключено: Германия · выход 203.0.113.7');
    await P.page.evaluate(() => GLOBE.pick('ru', true));
    assert.equal(await P.page.textContent('#mapHint'), 'Россия · Москва — не ответил на проверку пинга');
    await P.page.evaluate(() => GLOBE.pick('de', true));
    assert.equal(await P.page.textContent('#mapHint'), 'Германия · Франкфурт — подключено, выход 203.0.113.7');
  }));
