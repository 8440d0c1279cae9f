'use strict';
// The character engine: every moving picture of the page is coloured monospace
// characters on a canvas. Drawing is batched per colour, and no scene draws
// while the page is hidden, idle, off screen or set to still.

// World land mask, base64 of 360 × 180 bits; filled in when the page is assembled.
var OB_LAND = '__OB_LAND__';

// Global by name: the shell looks for window.OBA.
var OBA = (() => {
  const RAMP = ' .:-=+*#%@';
  const ROOT = document.documentElement;
  const D2R = Math.PI / 180;

  // ---- noise and hashing: the same numbers on every machine
  const PERM = (() => {
    const p = [];
    for (let i = 0; i < 256; i++) p.push(i);
    let s = 1337;
    for (let i = 255; i > 0; i--) {
      s = (s * 16807) % 2147483647;   // exact in doubles: both factors < 2^31
      const j = s % (i + 1);
      const v = p[i]; p[i] = p[j]; p[j] = v;
    }
    return new Uint8Array(p.concat(p));
  })();
  function hash(n) {
    let x = n | 0;
    x = Math.imul((x >>> 16) ^ x, 0x45d9f3b);
    x = Math.imul((x >>> 16) ^ x, 0x45d9f3b);
    x = (x >>> 16) ^ x;
    return (x >>> 0) / 4294967295;
  }
  const hash2 = (a, b) => hash(Math.imul(a | 0, 73856093) ^ Math.imul(b | 0, 19349663));
  const hash3 = (a, b, c) => hash(Math.imul(a | 0, 73856093) ^ Math.imul(b | 0, 19349663) ^ Math.imul(c | 0, 83492791));
  const fade = t => t * t * (3 - 2 * t);
  const lerp = (a, b, t) => a + (b - a) * t;
  function noise2(x, y) {
    const xi = Math.floor(x), yi = Math.floor(y);
    const X = xi & 255, Y = yi & 255, u = fade(x - xi), v = fade(y - yi);
    const a = PERM[PERM[X] + Y], b = PERM[PERM[X + 1] + Y];
    const c = PERM[PERM[X] + Y + 1], d = PERM[PERM[X + 1] + Y + 1];
    return lerp(lerp(a, b, u), lerp(c, d, u), v) / 255;
  }
  function noise3(x, y, z) {
    const xi = Math.floor(x), yi = Math.floor(y), zi = Math.floor(z);
    const X = xi & 255, Y = yi & 255, Z = zi & 255;
    const u = fade(x - xi), v = fade(y - yi), w = fade(z - zi);
    const A = PERM[X] + Y, B = PERM[X + 1] + Y;
    const g = (k, dz) => PERM[PERM[k] + Z + dz];
    const lo = lerp(lerp(g(A, 0), g(B, 0), u), lerp(g(A + 1, 0), g(B + 1, 0), u), v);
    const hi = lerp(lerp(g(A, 1), g(B, 1), u), lerp(g(A + 1, 1), g(B + 1, 1), u), v);
    return lerp(lo, hi, w) / 255;
  }

  // ---- colours
  function rgbOf(c) {
    let h = String(c).trim().replace('#', '');
    if (h.length === 3) h = h.split('').map(x => x + x).join('');
    const n = parseInt(h, 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }
  function ramp(stops, n) {
    const s = stops.map(rgbOf), out = [];
    for (let i = 0; i < n; i++) {
      const pos = n === 1 || s.length === 1 ? 0 : i / (n - 1) * (s.length - 1);
      const k = Math.min(s.length - 2, Math.floor(pos)), f = pos - Math.max(0, k);
      const a = s[Math.max(0, k)], b = s[Math.min(s.length - 1, Math.max(0, k) + 1)];
      out.push('rgb(' + [0, 1, 2].map(j => Math.round(a[j] + (b[j] - a[j]) * f)).join(',') + ')');
    }
    return out;
  }
  const AMBERS = ramp(['#2a1800', '#8a5400', '#ffb020', '#fff0c8'], 10);
  const TEALS = ramp(['#02201a', '#0e6e56', '#2bd9a8', '#d8fff3'], 10);

  // ---- page state the scenes obey
  const RM = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  const still = () => ROOT.dataset.fx === 'off' || !!(RM && RM.matches);
  const asleep = () => document.hidden || ROOT.dataset.anim === 'off' || ROOT.dataset.quiet === 'on';
  const scenes = [];
  // Every draw call of every scene; tests and benchmarks read it.
  const stats = { draws: 0 };

  // ---- scene
  function Scene(stage, o) {
    const ac = stage.querySelector('canvas.ac'), ag = stage.querySelector('canvas.ag');
    const ctx = ac.getContext('2d'), gtx = ag ? ag.getContext('2d') : null;
    const pal = o.pal, fps = o.fps || 30, lh = o.lh || 1, stillT = o.still == null ? 4 : o.still;
    const S = { stage, cols: 0, rows: 0, cw: 0, ch: 0, ox: 0, oy: 0, w: 0, h: 0, fs: 0, t: 0, vis: false, draws: 0 };
    let chars = [], bucket = new Uint8Array(0), used = [];
    let font = '', dpr = 1, staticDone = false;

    S.put = (c, r, ch, b) => {
      c = Math.floor(c); r = Math.floor(r);
      if (c < 0 || r < 0 || c >= S.cols || r >= S.rows) return;
      const i = r * S.cols + c;
      if (chars[i] === undefined) used.push(i);
      chars[i] = ch;
      bucket[i] = b;
    };
    S.text = (c, r, s, b) => { for (let k = 0; k < s.length; k++) S.put(c + k, r, s[k], b); };
    // Cell of a point in stage pixels.
    S.cellAt = (x, y) => [Math.floor((x - S.ox) / S.cw), Math.floor((y - S.oy) / S.ch)];

    // A frame is put together in script and handed to the canvas in one call:
    // each canvas call costs WebKit some microseconds whatever it draws, and a
    // scene puts a thousand cells or more per frame. Every (character, colour)
    // is drawn once with fillText; its pixels, cut to where they have ink, are
    // then copied per cell.
    let glyphs = new Map(), img = null, px = null, inked = [];
    function glyph(ch, b) {
      const key = ch + '\u0000' + b;
      let g = glyphs.get(key);
      if (g) return g;
      const pad = Math.ceil(S.fs * dpr), w = Math.ceil(S.cw * dpr) + 2 * pad, h = Math.ceil(S.ch * dpr) + 2 * pad;
      const cv = document.createElement('canvas');
      cv.width = w; cv.height = h;
      const x = cv.getContext('2d');
      x.font = font; x.textAlign = 'center'; x.textBaseline = 'middle'; x.fillStyle = pal[b];
      x.setTransform(dpr, 0, 0, dpr, w / 2, h / 2);
      x.fillText(ch, 0, 0);
      const d = x.getImageData(0, 0, w, h).data;
      let x0 = w, y0 = h, x1 = -1, y1 = -1;
      for (let y = 0; y < h; y++) {
        for (let k = 0; k < w; k++) {
          if (!d[(y * w + k) * 4 + 3]) continue;
          if (k < x0) x0 = k; if (k > x1) x1 = k; if (y < y0) y0 = y; if (y > y1) y1 = y;
        }
      }
      g = { w: 0, h: 0, dx: 0, dy: 0, px: null };
      if (x1 >= 0) {
        g.w = x1 - x0 + 1; g.h = y1 - y0 + 1; g.dx = x0 - w / 2; g.dy = y0 - h / 2;
        g.px = new Uint8ClampedArray(g.w * g.h * 4);
        for (let y = 0; y < g.h; y++) g.px.set(d.subarray(((y0 + y) * w + x0) * 4, ((y0 + y) * w + x1 + 1) * 4), y * g.w * 4);
      }
      glyphs.set(key, g);
      return g;
    }
    // Source-over of a glyph at device pixel (X, Y), clipped to the canvas.
    function blit(g, X, Y) {
      const W = img.width, H = img.height;
      const ys = Math.max(0, -Y), ye = Math.min(g.h, H - Y), xs = Math.max(0, -X), xe = Math.min(g.w, W - X);
      if (ys >= ye || xs >= xe) return;
      inked.push(Y + ys, Y + ye, X + xs, X + xe);
      const s = g.px;
      if (veil) {
        for (let y = ys; y < ye; y++) {
          let p = (Y + y) * W + X + xs, k = (y * g.w + xs) * 4;
          for (let x = xs; x < xe; x++, p++, k += 4) if (s[k + 3]) veiled(p * 4, veil[p], s[k], s[k + 1], s[k + 2], s[k + 3]);
        }
        return;
      }
      for (let y = ys; y < ye; y++) {
        let o = ((Y + y) * W + X + xs) * 4, k = (y * g.w + xs) * 4;
        for (let x = xs; x < xe; x++, o += 4, k += 4) {
          const sa = s[k + 3];
          if (!sa) continue;
          const da = px[o + 3];
          if (!da || sa === 255) { px[o] = s[k]; px[o + 1] = s[k + 1]; px[o + 2] = s[k + 2]; px[o + 3] = sa; continue; }
          const a = sa + da * (255 - sa) / 255, fs = sa / a, fd = 1 - fs;
          px[o] = s[k] * fs + px[o] * fd; px[o + 1] = s[k + 1] * fs + px[o + 1] * fd;
          px[o + 2] = s[k + 2] * fs + px[o + 2] * fd; px[o + 3] = a;
        }
      }
    }

    // A veil (o.veil) is black laid over the scene, one alpha per device
    // pixel, drawn into the frame itself: as an element of its own it cost
    // the software renderer a whole-window blend under every frame.
    let veil = null;
    function unveil(y, x0, x1) {
      const W = img.width;
      for (let p = y * W + x0, e = y * W + x1; p < e; p++) { const o = p * 4; px[o] = px[o + 1] = px[o + 2] = 0; px[o + 3] = veil[p]; }
    }
    // A glyph pixel (colour c, alpha sa) under the veil's alpha v: the veil
    // over the glyph, which has nothing under it (cells do not overlap).
    function veiled(o, v, r, g, b, sa) {
      const k = 1 - v / 255, a = 1 - k * (1 - sa / 255), f = k * sa / 255 / a;
      px[o] = r * f; px[o + 1] = g * f; px[o + 2] = b * f; px[o + 3] = a * 255;
    }

    function flush() {
      if (!img || img.width !== ac.width || img.height !== ac.height) {
        img = ctx.createImageData(ac.width, ac.height); px = img.data; inked = [];
        veil = o.veil ? o.veil(img.width, img.height) : null;
        if (veil) for (let y = 0; y < img.height; y++) unveil(y, 0, img.width);
      }
      // Only what the last frame inked needs clearing.
      const W = img.width;
      for (let n = 0; n < inked.length; n += 4) {
        for (let y = inked[n]; y < inked[n + 1]; y++) {
          if (veil) unveil(y, inked[n + 2], inked[n + 3]);
          else px.fill(0, (y * W + inked[n + 2]) * 4, (y * W + inked[n + 3]) * 4);
        }
      }
      inked.length = 0;
      for (const i of used) {
        const ch = chars[i], b = bucket[i];
        if (!ch || ch === ' ' || b >= pal.length) continue;
        const g = glyph(ch, b);
        if (!g.px) continue;
        const c = i % S.cols, r = (i - c) / S.cols;
        blit(g, Math.round((S.ox + (c + 0.5) * S.cw) * dpr + g.dx), Math.round((S.oy + (r + 0.5) * S.ch) * dpr + g.dy));
      }
      for (const i of used) chars[i] = undefined;
      used.length = 0;
      present();
      if (gtx) {
        gtx.clearRect(0, 0, ag.width, ag.height);
        gtx.drawImage(ac, 0, 0, ag.width, ag.height);
      }
    }

    // Handing the frame to the canvas. A scene with bands (o.bands) gives the
    // canvas one band of each frame in turn, and the patch round the pointer
    // (o.spot) every frame on a canvas of its own above it: a software
    // renderer repaints whatever a canvas changes, and a whole window a dozen
    // times a second was most of the page's cost. The patch is made opaque
    // over the page's background (o.under), so the older pixels below it do
    // not show through.
    const sp = o.bands ? stage.querySelector('canvas.sp') : null, stx = sp ? sp.getContext('2d') : null;
    let band = 0, full = true, spotAt = null, patch = null;
    function present() {
      const W = img.width, H = img.height;
      if (!o.bands || full || still()) {
        ctx.putImageData(img, 0, 0);
        full = false; band = 0;
      } else {
        const bh = Math.ceil(H / o.bands), y0 = band * bh;
        ctx.putImageData(img, 0, 0, 0, y0, W, Math.min(bh, H - y0));
        band = (band + 1) % o.bands;
      }
      if (!stx) return;
      if (spotAt) stx.clearRect(spotAt[0], spotAt[1], spotAt[2], spotAt[3]);
      spotAt = null;
      const at = still() ? null : o.spot();
      if (!at) return;
      const r = (o.spotR + Math.max(S.cw, S.ch) + 2) * dpr;
      const x0 = Math.max(0, Math.floor(at[0] * dpr - r)), y0 = Math.max(0, Math.floor(at[1] * dpr - r));
      const x1 = Math.min(W, Math.ceil(at[0] * dpr + r)), y1 = Math.min(H, Math.ceil(at[1] * dpr + r));
      if (x1 <= x0 || y1 <= y0) return;
      const w = x1 - x0, h = y1 - y0;
      if (!patch || patch.width !== w || patch.height !== h) patch = stx.createImageData(w, h);
      const d = patch.data, [ur, ug, ub] = o.under;
      for (let y = 0; y < h; y++) {
        for (let x = 0, q = ((y0 + y) * W + x0) * 4, k = y * w * 4; x < w; x++, q += 4, k += 4) {
          const a = px[q + 3] / 255, na = 1 - a;
          d[k] = px[q] * a + ur * na; d[k + 1] = px[q + 1] * a + ug * na; d[k + 2] = px[q + 2] * a + ub * na; d[k + 3] = 255;
        }
      }
      stx.putImageData(patch, x0, y0);
      spotAt = [x0, y0, w, h];
    }

    S.resize = () => {
      const w = stage.clientWidth, h = stage.clientHeight;
      dpr = Math.min(window.devicePixelRatio || 1, o.dpr || 2);
      S.w = w; S.h = h;
      ac.width = Math.max(1, Math.round(w * dpr)); ac.height = Math.max(1, Math.round(h * dpr));
      if (ag) { ag.width = Math.max(1, Math.round(w * dpr / 2)); ag.height = Math.max(1, Math.round(h * dpr / 2)); }
      if (sp) { sp.width = ac.width; sp.height = ac.height; spotAt = null; }
      full = true;
      S.fs = o.fs ? o.fs(w, h) : 10;
      font = (o.weight || 400) + ' ' + S.fs + 'px JBM, ui-monospace, monospace';
      ctx.font = font;
      S.cw = ctx.measureText('M').width || S.fs * 0.6;
      S.ch = S.fs * lh;
      S.cols = w > 0 ? Math.floor(w / S.cw) : 0;
      S.rows = h > 0 ? Math.floor(h / S.ch) : 0;
      S.ox = (w - S.cols * S.cw) / 2; S.oy = (h - S.rows * S.ch) / 2;
      chars = new Array(S.cols * S.rows); bucket = new Uint8Array(S.cols * S.rows); used = [];
      glyphs = new Map(); img = null;
      staticDone = false;
    };

    function frame(t, dt) {
      S.draws++; stats.draws++;
      o.draw(S, t, dt);
      flush();
    }
    S.step = 1000 / fps;
    S.last = 0;
    S.running = () => S.vis && S.cols > 0 && S.rows > 0 && !asleep() && !still() && (!o.shown || o.shown());
    S.frame = frame;
    S.kick = () => {
      if (still()) {
        active.delete(S); S.last = 0;
        if (S.vis && !staticDone && S.cols > 0 && S.rows > 0) { staticDone = true; frame(stillT, 0); }
        return;
      }
      staticDone = false;
      if (!S.running()) { active.delete(S); S.last = 0; return; }
      if (!active.has(S)) { S.last = 0; active.add(S); wake(); }
    };
    S.redraw = () => { if (still()) { staticDone = false; S.kick(); } };

    if ('IntersectionObserver' in window) {
      new IntersectionObserver(es => { for (const e of es) S.vis = e.isIntersecting; S.kick(); }).observe(stage);
    } else S.vis = true;
    if ('ResizeObserver' in window) {
      let size = '';
      new ResizeObserver(() => {
        const now = stage.clientWidth + 'x' + stage.clientHeight;
        if (now === size) return;
        size = now;
        S.resize(); S.kick();
      }).observe(stage);
    }
    S.resize();
    scenes.push(S);
    S.kick();
    return S;
  }

  // One frame loop for every scene: scenes that are due together draw in the
  // same display frame, so the window is composited once for all of them.
  const active = new Set();
  let rafId = 0, waitId = 0;
  function pump(ts) {
    rafId = 0;
    let next = Infinity;
    for (const S of [...active]) {
      if (!S.running()) { active.delete(S); S.last = 0; continue; }
      if (!S.last || ts - S.last >= S.step - 1) {
        // The first frame after a pause moves no time: no jump on return.
        const dt = S.last ? Math.min(0.1, (ts - S.last) / 1000) : 0;
        S.last = ts;
        S.t += dt;
        S.frame(S.t, dt);
      }
      next = Math.min(next, S.step - (ts - S.last));
    }
    if (!active.size) return;
    // Long gaps sleep in a timer instead of waking on every display frame.
    if (next > 24) waitId = setTimeout(() => { waitId = 0; if (active.size) rafId = requestAnimationFrame(pump); }, next - 16);
    else rafId = requestAnimationFrame(pump);
  }
  function wake() { if (!rafId && !waitId) rafId = requestAnimationFrame(pump); }

  function kickAll() {
    for (const s of scenes) s.kick();
    for (const f of hooks) f();
  }
  // Timers of the engine besides the scenes (status line, waving flag).
  const hooks = [];
  new MutationObserver(kickAll).observe(ROOT, { attributes: true, attributeFilter: ['data-fx', 'data-anim', 'data-quiet'] });
  document.addEventListener('visibilitychange', kickAll);
  if (RM && RM.addEventListener) RM.addEventListener('change', kickAll);
  if (document.fonts && document.fonts.ready) {
    document.fonts.ready.then(() => { for (const s of scenes) { s.resize(); s.kick(); } });
  }

  // The full-window screens are opaque: what lies under them is not on screen,
  // though an intersection observer cannot tell.
  const COVERS = ['login', 'nosub'];
  const uncovered = () => !COVERS.some(id => { const el = document.getElementById(id); return el && !el.classList.contains('hide'); });
  function watchCovers() {
    const mo = new MutationObserver(kickAll);
    for (const id of COVERS) { const el = document.getElementById(id); if (el) mo.observe(el, { attributes: true, attributeFilter: ['class'] }); }
  }

  // ---- background field
  // The vignette over it: an ellipse through the window's corners, clear to
  // 55 % of the way out, then darkening to 55 % black at the corners.
  function vignette(W, H) {
    const v = new Uint8Array(W * H), rx = W / 2 * Math.SQRT2, ry = H / 2 * Math.SQRT2;
    for (let y = 0; y < H; y++) {
      const ey = (y + 0.5 - H / 2) / ry;
      for (let x = 0; x < W; x++) {
        const ex = (x + 0.5 - W / 2) / rx, d = Math.sqrt(ex * ex + ey * ey);
        if (d > 0.55) v[y * W + x] = Math.round(Math.min(1, (d - 0.55) / 0.45) * 0.55 * 255);
      }
    }
    return v;
  }
  function background() {
    const stage = document.getElementById('bg');
    if (!stage) return null;
    let ptrX = -1e5, ptrY = -1e5, tick = 0;
    window.addEventListener('pointermove', e => { ptrX = e.clientX; ptrY = e.clientY; }, { passive: true });
    document.addEventListener('mouseleave', () => { ptrX = ptrY = -1e5; });
    const CH = ' .·:+*';
    return Scene(stage, {
      pal: ['rgba(233,228,216,.045)', 'rgba(233,228,216,.07)', 'rgba(233,228,216,.10)', 'rgba(233,228,216,.14)',
        'rgba(255,176,32,.22)', 'rgba(255,176,32,.38)', 'rgba(255,190,70,.6)', 'rgba(43,217,168,.45)'],
      fps: 12.5, lh: 1.35, still: 3, dpr: 1.5, weight: 500, fs: () => 13, shown: uncovered, veil: vignette,
      // Each part of the window every 4 frames, the pointer's glow every frame.
      bands: 4, spot: () => (ptrX > -1e4 ? [ptrX, ptrY] : null), spotR: 150, under: [5, 5, 6],
      draw(S, t) {
        tick++;
        // A still frame keeps no glow frozen where the pointer happened to be.
        const px = still() ? -1e5 : ptrX, py = still() ? -1e5 : ptrY;
        const sx = S.cw / 110, sy = S.ch / 110;
        for (let r = 0; r < S.rows; r++) {
          const cy = S.oy + (r + 0.5) * S.ch, dy = cy - py, rowNear = Math.abs(dy) < 150;
          const y = r * sy;
          for (let c = 0; c < S.cols; c++) {
            const x = c * sx;
            const v = 0.55 * noise2(x + t * 0.05, y - t * 0.02)
              + 0.30 * noise2(2.1 * x - t * 0.07 + 17.3, 2.1 * y + 3.1)
              + 0.15 * noise2(4.3 * x + 5.7, 4.3 * y + t * 0.11);
            let near = -1;
            if (rowNear) {
              const dx = S.ox + (c + 0.5) * S.cw - px, d = Math.sqrt(dx * dx + dy * dy);
              if (d < 150) near = 1 - d / 150;
            }
            if (v > 0.6 && hash2(c, r) < 0.75) {
              const s = Math.min(1, (v - 0.6) / 0.2);
              const b = near >= 0 ? 4 + Math.min(2, Math.floor(near * 3)) : Math.min(3, Math.floor(s * 4));
              S.put(c, r, CH[1 + Math.min(4, Math.floor(s * 5))], b);
            } else if (near >= 0 && hash3(c, r, tick) < 0.04) S.put(c, r, '*', 7);
          }
        }
      },
    });
  }

  // ---- connect-button ring and its status line
  function ringState(el) { return el.classList.contains('busy') ? 'busy' : el.classList.contains('on') ? 'on' : 'off'; }
  function ring() {
    const btn = document.getElementById('power');
    const stage = btn && btn.querySelector('.stage');
    if (!stage) return null;
    let hover = false, prev = null, burstT = -10;
    btn.addEventListener('pointerenter', () => { hover = true; S.redraw(); });
    btn.addEventListener('pointerleave', () => { hover = false; S.redraw(); });
    const A = 0, T = 10, MUTE = 20, DIM = 21, FG2 = 22, WHITE = 23;
    const TWO_PI = Math.PI * 2, DOT = TWO_PI / 72;
    const S = Scene(stage, {
      pal: AMBERS.concat(TEALS, ['#4a4740', '#7d786c', '#bdb7a9', '#fff6dc']),
      fps: 30, still: 2.6, fs: () => (btn.clientWidth < 200 ? 7 : 8), shown: uncovered,
      draw(S, t) {
        const st = ringState(btn);
        if (prev !== null && st !== prev) burstT = t;
        prev = st;
        const gw = S.cols * S.cw, gh = S.rows * S.ch, R = 0.96 * Math.min(gw, gh) / 2;
        const cx = S.w / 2, cy = S.h / 2;
        const spin = st === 'busy' ? -9 : st === 'on' ? -1.2 : -0.4;
        const blink = Math.sin(t * 9) > -0.2;
        for (let r = 0; r < S.rows; r++) {
          const y = S.oy + (r + 0.5) * S.ch - cy;
          for (let c = 0; c < S.cols; c++) {
            const x = S.ox + (c + 0.5) * S.cw - cx;
            const d = Math.sqrt(x * x + y * y) / R, a = Math.atan2(y, x);
            if (d > 0.8 && d < 0.97) {
              let b, base;
              if (st === 'off') {
                const w = Math.max(0, Math.cos(a - 0.55 * t));
                b = 0.12 + 0.7 * Math.pow(w, 5) + (hover ? 0.2 : 0) + 0.12 * noise2(c * 0.4, r * 0.4 + t);
                base = A;
              } else if (st === 'busy') {
                let k = 0;
                for (const head of [4.2 * t, 4.2 * t + Math.PI]) {
                  const behind = ((head - a) % TWO_PI + TWO_PI) % TWO_PI;
                  k = Math.max(k, Math.exp(-behind * 2.2));
                }
                b = 0.08 + 0.92 * k;
                base = A;
              } else {
                b = 0.25 + 0.45 * (0.5 + 0.5 * Math.sin(1.9 * t)) + 0.3 * noise3(c * 0.3, r * 0.3, t * 0.8);
                base = T;
              }
              const lv = Math.max(0, Math.min(9, Math.round(b * 9)));
              if (lv > 0) S.put(c, r, RAMP[lv], base + lv);
            } else if (d > 0.68 && d < 0.72) {
              const k = (a - spin * t) / DOT, f = k - Math.round(k);
              if (Math.abs(f) < 0.22) S.put(c, r, Math.abs(f) < 0.1 ? ':' : '.', st === 'off' ? DIM : st === 'busy' ? A + 7 : T + 6);
            } else if (d >= 0.97 && d < 1.06) {
              const h = hash3(c, r, Math.floor(t * 10));
              if (st === 'busy' && h < 0.06) S.put(c, r, '.', A + 5);
              else if (st === 'on' && h < 0.08) S.put(c, r, h < 0.03 ? ':' : '.', T + 5);
            } else if (d < 0.5) {
              // Power glyph: an arc open at the top and a stem through the gap.
              const arc = Math.abs(d - 0.34) < 0.05 && Math.abs(a + Math.PI / 2) > 0.75;
              const stem = Math.abs(x) < 0.05 * R && y > -0.46 * R && y < -0.1 * R;
              if (!arc && !stem) continue;
              if (st === 'on') S.put(c, r, stem ? '#' : '@', stem ? T + 8 : T + 9);
              else if (st === 'busy') { if (blink) S.put(c, r, stem ? '#' : '%', A + 8); }
              else S.put(c, r, stem ? '#' : '%', hover ? A + 8 : FG2);
            }
          }
        }
        const bt = t - burstT;
        if (bt >= 0 && bt < 0.7) {
          const rr = R * (0.4 + bt / 0.7 * 0.62), col = st === 'on' ? T + 9 : st === 'busy' ? A + 9 : WHITE;
          for (let i = 0; i < 90; i++) {
            const ang = i / 90 * TWO_PI + hash2(i, 7) * 0.05;
            const [c, r] = S.cellAt(cx + Math.cos(ang) * rr, cy + Math.sin(ang) * rr);
            S.put(c, r, bt < 0.35 ? '*' : '.', col);
          }
        }
      },
    });
    new MutationObserver(() => S.redraw()).observe(btn, { attributes: true, attributeFilter: ['class'] });

    const line = document.getElementById('ringStatus');
    let timer = 0;
    const status = () => {
      const tun = document.getElementById('modeTun');
      const st = ringState(btn);
      const text = (tun && tun.classList.contains('active') ? 'весь компьютер' : 'только браузеры') + ' · '
        + (st === 'busy' ? '◆ связь…' : st === 'on' ? '● online' : '○ offline');
      if (line && line.textContent !== text) line.textContent = text;
    };
    hooks.push(() => {
      if (asleep()) { clearInterval(timer); timer = 0; return; }
      if (!timer) { status(); timer = setInterval(status, 700); }
    });
    hooks[hooks.length - 1]();
    return S;
  }

  // ---- flags
  const FLAGGRID = {};          // key → 18 × 8 colours
  const frameKey = new Map();   // image address of a frame → key
  function sampleFlag(img) {
    const cv = document.createElement('canvas');
    cv.width = 72; cv.height = 32;
    const g = cv.getContext('2d');
    g.drawImage(img, 0, 0, 72, 32);
    const px = g.getImageData(0, 0, 72, 32).data, grid = [];
    for (let y = 0; y < 8; y++) {
      for (let x = 0; x < 18; x++) {
        const o = ((y * 4 + 2) * 72 + x * 4 + 2) * 4;
        let c = [px[o], px[o + 1], px[o + 2]];
        // Black disappears on the page's black: it shows as grey.
        if (c[0] + c[1] + c[2] < 90) c = [110, 110, 110];
        grid.push(c);
      }
    }
    return grid;
  }
  const DITHER = [
    () => true,                              // full
    (x, y) => !(x % 2 === 1 && y % 2 === 1), // three quarters
    (x, y) => (x + y) % 2 === 0,             // checkerboard
    (x, y) => x % 2 === 0 && y % 2 === 0,    // one in four
  ];
  // One 72 × 48 frame of the flag at time t into d (every pixel written).
  function flagPixels(grid, t, d) {
    for (let y = 0; y < 8; y++) {
      for (let x = 0; x < 18; x++) {
        const w = Math.sin(0.55 * x - 3 * t + 0.25 * y);
        const on = DITHER[w > 0.2 ? 0 : w > -0.5 ? 1 : 2], col = grid[y * 18 + x];
        for (let j = 0; j < 6; j++) {
          for (let i = 0; i < 4; i++) {
            const o = ((y * 6 + j) * 72 + x * 4 + i) * 4;
            if (on(i, j)) { d[o] = col[0]; d[o + 1] = col[1]; d[o + 2] = col[2]; d[o + 3] = 255; }
            else d[o] = d[o + 1] = d[o + 2] = d[o + 3] = 0;
          }
        }
      }
    }
  }
  let flagCanvas = null;
  function flagFrame(grid, t) {
    if (!flagCanvas) { flagCanvas = document.createElement('canvas'); flagCanvas.width = 72; flagCanvas.height = 48; }
    const g = flagCanvas.getContext('2d'), im = g.createImageData(72, 48);
    flagPixels(grid, t, im.data);
    g.putImageData(im, 0, 0);
    return flagCanvas.toDataURL('image/png');
  }
  function flags(table) {
    if (!table || typeof table !== 'object') return Promise.resolve();
    return Promise.all(Object.keys(table).map(key => new Promise(done => {
      const src = table[key];
      if (!src || frameKey.has(src)) { done(); return; }
      const img = new Image();
      img.onload = () => {
        try {
          FLAGGRID[key] = sampleFlag(img);
          const f0 = flagFrame(FLAGGRID[key], 0);
          frameKey.set(f0, key);
          table[key] = f0;
          for (const el of document.querySelectorAll('img')) if (el.getAttribute('src') === src) el.src = f0;
        } catch (e) { /* a flag that cannot be read stays a picture */ }
        done();
        waveKick();
      };
      img.onerror = () => done();
      img.src = src;
    })));
  }
  // The selected country's flag waves on the connection panel: the picture
  // (#cpFlag, whose address says which flag) stays at frame 0, and the frames
  // are drawn on the canvas laid over it while the wave runs.
  let waveT = 0, waveVis = false, waveIm = null;
  const waveImg = () => document.getElementById('cpFlag');
  const waveCanvas = () => document.getElementById('cpWave');
  function waveShow(on) {
    const img = waveImg();
    if (img && img.parentElement) img.parentElement.classList.toggle('waving', on);
  }
  function waveDraw() {
    const img = waveImg(), cv = waveCanvas();
    const key = img && frameKey.get(img.getAttribute('src'));
    if (!key || !cv) { waveShow(false); return; }
    const g = cv.getContext('2d');
    if (!waveIm) waveIm = g.createImageData(72, 48);
    flagPixels(FLAGGRID[key], waveT, waveIm.data);
    g.putImageData(waveIm, 0, 0);
    waveShow(true);
  }
  // Paced by the scenes' frame loop, so its updates share their display frames.
  const wave = {
    step: 110, last: 0, t: 0,
    running: () => waveVis && !asleep() && !still() && uncovered() && Object.keys(FLAGGRID).length > 0,
    frame: () => { stats.draws++; waveT += 0.11; waveDraw(); },
  };
  function waveKick() {
    if (!wave.running()) { active.delete(wave); wave.last = 0; waveShow(false); return; }
    if (!active.has(wave)) { wave.last = 0; active.add(wave); wake(); }
  }
  hooks.push(waveKick);
  function watchWave() {
    const img = waveImg();
    if (!img) return;
    // Another country chosen: its flag shows at once, not at the next frame.
    new MutationObserver(() => { if (active.has(wave)) waveDraw(); }).observe(img, { attributes: true, attributeFilter: ['src'] });
    if (!('IntersectionObserver' in window)) return;
    new IntersectionObserver(es => { for (const e of es) waveVis = e.isIntersecting; waveKick(); }).observe(img);
  }

  // ---- land mask
  function landMask() {
    const text = typeof OB_LAND === 'string' ? OB_LAND.trim() : '';
    if (!/^[A-Za-z0-9+/]+=*$/.test(text)) return null;
    let bin;
    try { bin = atob(text); } catch (e) { return null; }
    if (bin.length < 8100) return null;
    const bits = new Uint8Array(8100);
    for (let i = 0; i < 8100; i++) bits[i] = bin.charCodeAt(i);
    const at = (x, y) => {
      x = ((x % 360) + 360) % 360;
      y = y < 0 ? 0 : y > 179 ? 179 : y;
      const k = y * 360 + x;
      return (bits[k >> 3] >> (7 - (k & 7))) & 1;
    };
    // Coverage interpolated between cell centres.
    return (lon, lat) => {
      const u = lon + 180 - 0.5, v = 90 - lat - 0.5;
      const x0 = Math.floor(u), y0 = Math.floor(v), fx = u - x0, fy = v - y0;
      const top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
      const bot = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
      return top * (1 - fy) + bot * fy > 0.4;
    };
  }

  // ---- globe
  const NODE_COLOURS = { ok: '#5dffcf', warn: '#ffcc4d', failed: '#ff4d5e', you: '#e9e4d8', '': '#7d786c', idle: '#ffb84a' };
  function globe(stage, api) {
    api = api || {};
    const land = landMask();
    const SEA0 = 10, GRAT = 13, HALO = 14, NODE = 16, LINK = 22, HOT = 23, HEAD = 24, LABEL = 25;
    const NODE_ORDER = ['ok', 'warn', 'failed', 'you', '', 'idle'];
    const pal = AMBERS.concat(['#1b3b36', '#2d6b60', '#5fb9a6', 'rgba(125,120,108,.55)', 'rgba(43,217,168,.25)', 'rgba(43,217,168,.5)'],
      NODE_ORDER.map(k => NODE_COLOURS[k]), ['rgba(189,183,169,.55)', '#ffb020', '#fff6dc', '#bdb7a9']);
    const L = (() => { const n = Math.hypot(-0.55, 0.5, 0.67); return [-0.55 / n, 0.5 / n, 0.67 / n]; })();
    const H = (() => { const h = [L[0], L[1], L[2] + 1], n = Math.hypot(h[0], h[1], h[2]); return h.map(v => v / n); })();
    const view = { lon: 20, lat: 38 };
    let picked = null, locked = false, lastDrag = -1e9, down = null, dragging = false;
    let screen = [];   // visible nodes in stage pixels, from the last frame
    const wrap = d => ((d + 540) % 360) - 180;
    const now = () => performance.now() / 1000;

    function project(lat, lon, rad, P) {
      const la = lat * D2R, dl = (lon - view.lon) * D2R, p0 = view.lat * D2R;
      const x = Math.cos(la) * Math.sin(dl) * rad;
      const y = (Math.cos(p0) * Math.sin(la) - Math.sin(p0) * Math.cos(la) * Math.cos(dl)) * rad;
      const z = (Math.sin(p0) * Math.sin(la) + Math.cos(p0) * Math.cos(la) * Math.cos(dl)) * rad;
      return { x: P.cx + x * P.R, y: P.cy - y * P.R, z, vis: z > 0 || x * x + y * y > 1 };
    }
    function setPick(key, lock) {
      const was = picked;
      picked = key == null ? null : key;
      locked = picked !== null && !!lock;
      if (was !== picked && typeof api.pick === 'function') { try { api.pick(picked); } catch (e) { /* the page's concern */ } }
      S.redraw();
    }

    const S = Scene(stage, {
      pal, fps: 30, still: 6,
      fs: (w, h) => { const m = Math.min(w, h); return m < 380 ? 7 : m < 520 ? 8 : 9; },
      draw(S, t, dt) {
        const nodes = (typeof api.nodes === 'function' && api.nodes()) || [];
        const links = (typeof api.links === 'function' && api.links()) || [];
        if (dt > 0 && !dragging) {
          let tl = null, tb = 36;
          const pn = picked !== null ? nodes.find(n => n.key === picked) : null;
          if (pn) { tl = pn.lon; tb = pn.lat - 10; } else if (now() - lastDrag > 4) tl = 22 + 40 * Math.sin(0.08 * t);
          if (tl !== null) {
            const k = Math.min(1, 1.6 * dt);
            view.lon = wrap(view.lon + wrap(tl - view.lon) * k);
            view.lat = Math.max(-10, Math.min(75, view.lat + (tb - view.lat) * k));
          }
        }
        const R = 0.42 * Math.min(S.w, S.h), cx = S.w / 2, cy = S.h / 2, P = { R, cx, cy };
        const p0 = view.lat * D2R, sp0 = Math.sin(p0), cp0 = Math.cos(p0), l0 = view.lon;
        const tolLat = 0.5 * S.ch / R / D2R, tolLon = 0.5 * S.cw / R / D2R;
        for (let r = 0; r < S.rows; r++) {
          const y = -(S.oy + (r + 0.5) * S.ch - cy) / R;
          for (let c = 0; c < S.cols; c++) {
            const x = (S.ox + (c + 0.5) * S.cw - cx) / R, q = x * x + y * y;
            if (q > 1) {
              if (q < 1.09 * 1.09) {
                const k = (1.09 - Math.sqrt(q)) / 0.09;
                if (hash2(c, r) < 0.25 + 0.6 * k) S.put(c, r, k > 0.55 ? ':' : '.', k > 0.55 ? HALO + 1 : HALO);
              }
              continue;
            }
            const z = Math.sqrt(1 - q);
            const lat = Math.asin(Math.max(-1, Math.min(1, z * sp0 + y * cp0))) / D2R;
            const lon = wrap(l0 + Math.atan2(x, z * cp0 - y * sp0) / D2R);
            const lam = Math.max(0, x * L[0] + y * L[1] + z * L[2]);
            if (land && land(lon, lat)) {
              const tex = noise2(lon * 0.4, lat * 0.4);
              const b = 0.12 + 0.72 * lam + 0.3 * (tex - 0.5);
              const lv = Math.max(1, Math.min(9, Math.round(b * 9)));
              S.put(c, r, RAMP[lv], lv);
              continue;
            }
            const sp = Math.pow(Math.max(0, x * H[0] + y * H[1] + z * H[2]), 24);
            const coslat = Math.max(0.15, Math.cos(lat * D2R));
            const gLat = Math.abs(lat / 15 - Math.round(lat / 15)) * 15 < tolLat;
            const gLon = Math.abs(lon / 15 - Math.round(lon / 15)) * 15 * coslat < tolLon && Math.abs(lat) < 80;
            if (sp > 0.55) S.put(c, r, '~', SEA0 + 2);
            else if (sp > 0.2) S.put(c, r, '-', SEA0 + 1);
            else if (gLat || gLon) S.put(c, r, '·', GRAT);
            else if (noise3(lon * 0.12, lat * 0.12, t * 0.25) > 0.7) S.put(c, r, '~', SEA0);
          }
        }
        // Links: great-circle arcs lifted towards their middle.
        const byKey = new Map(nodes.map(n => [n.key, n]));
        const unit = n => { const a = n.lat * D2R, o = n.lon * D2R; return [Math.cos(a) * Math.cos(o), Math.cos(a) * Math.sin(o), Math.sin(a)]; };
        for (const ln of links) {
          const a = byKey.get(ln.a), b = byKey.get(ln.b);
          if (!a || !b) continue;
          const va = unit(a), vb = unit(b);
          const om = Math.acos(Math.max(-1, Math.min(1, va[0] * vb[0] + va[1] * vb[1] + va[2] * vb[2])));
          if (om < 1e-6) continue;
          const n = Math.max(10, Math.ceil(om / D2R * 1.2)), pts = [];
          for (let i = 0; i <= n; i++) {
            const s = i / n, ka = Math.sin((1 - s) * om) / Math.sin(om), kb = Math.sin(s * om) / Math.sin(om);
            const v = [ka * va[0] + kb * vb[0], ka * va[1] + kb * vb[1], ka * va[2] + kb * vb[2]];
            const lat = Math.asin(Math.max(-1, Math.min(1, v[2]))) / D2R, lon = Math.atan2(v[1], v[0]) / D2R;
            pts.push(project(lat, lon, 1 + 0.16 * Math.sin(Math.PI * s), P));
          }
          for (const p of pts) if (p.vis) { const [c, r] = S.cellAt(p.x, p.y); S.put(c, r, ln.hot ? ':' : '.', ln.hot ? HOT : LINK); }
          if (ln.hot) {
            const head = Math.floor(((t * 0.45) % 1) * n);
            for (let k = 3; k >= 0; k--) {
              const p = pts[head - k];
              if (p && p.vis) { const [c, r] = S.cellAt(p.x, p.y); S.put(c, r, k ? '*' : '@', HEAD); }
            }
          }
        }
        // Nodes over everything else.
        const seen = [];
        for (const nd of nodes) {
          const p = project(nd.lat, nd.lon, 1, P);
          if (p.z <= 0) continue;
          seen.push({ key: nd.key, x: p.x, y: p.y });
          const [c, r] = S.cellAt(p.x, p.y);
          const col = NODE + Math.max(0, NODE_ORDER.indexOf(nd.state in NODE_COLOURS ? nd.state : ''));
          const ph = (t * 0.7 + hash(c * 31 + r)) % 1, rad = 1.4 + 2.2 * ph;
          for (let k = 0; k < 14; k++) {
            const an = k / 14 * Math.PI * 2;
            S.put(c + Math.round(Math.cos(an) * rad * S.ch / S.cw * 0.9), r + Math.round(Math.sin(an) * rad * 0.9), ph < 0.5 ? 'o' : '.', col);
          }
          S.text(c - 1, r, '[@]', col);
          const lab = String(nd.label || ''), off = Array.isArray(nd.off) ? nd.off : [0, 0];
          const dx = Number(off[0]) || 0, dy = Number(off[1]) || 0;
          const lc = dx < 0 ? c - 2 + dx - lab.length + 1 : dx > 0 ? c + 2 + dx : c - Math.floor(lab.length / 2);
          S.text(lc, r + dy, lab, picked === nd.key ? col : LABEL);
          if (picked === nd.key) { S.put(c - 2, r, '>', col); S.put(c + 2, r, '<', col); }
        }
        screen = seen;
      },
    });

    function nearest(e) {
      const rc = stage.getBoundingClientRect(), x = e.clientX - rc.left, y = e.clientY - rc.top;
      let best = null, bd = 26;
      for (const n of screen) {
        const d = Math.hypot(n.x - x, n.y - y);
        if (d <= bd) { bd = d; best = n; }
      }
      return best;
    }
    stage.style.touchAction = 'none';
    stage.addEventListener('pointerdown', e => {
      if (e.button !== 0) return;
      down = { x: e.clientX, y: e.clientY, lon: view.lon, lat: view.lat, moved: 0 };
      try { stage.setPointerCapture(e.pointerId); } catch (err) { /* synthetic pointer */ }
    });
    stage.addEventListener('pointermove', e => {
      if (down) {
        const dx = e.clientX - down.x, dy = e.clientY - down.y;
        down.moved = Math.max(down.moved, Math.hypot(dx, dy));
        if (down.moved > 3) {
          dragging = true;
          view.lon = wrap(down.lon - dx * 0.35);
          view.lat = Math.max(-10, Math.min(75, down.lat + dy * 0.3));
          lastDrag = now();
          S.redraw();
        }
        return;
      }
      if (locked) return;
      const n = nearest(e);
      const key = n ? n.key : null;
      if (key !== picked) setPick(key, false);
    });
    const release = e => {
      if (!down) return;
      const click = down.moved <= 3;
      down = null;
      dragging = false;
      if (!click || e.type === 'pointercancel') return;
      const n = nearest(e);
      if (n && !(locked && picked === n.key)) setPick(n.key, true);
      else setPick(n ? n.key : null, false);
    };
    stage.addEventListener('pointerup', release);
    stage.addEventListener('pointercancel', release);
    stage.addEventListener('pointerleave', () => { if (!locked && !down && picked !== null) setPick(null, false); });

    return {
      // A chip: hovering picks, leaving unpicks unless locked, a click locks or unlocks.
      pick(key, lock) {
        if (key == null) { if (!locked) setPick(null, false); return; }
        if (lock && locked && picked === key) { setPick(key, false); return; }
        if (!lock && locked) return;
        setPick(key, !!lock);
      },
      kick: () => S.kick(),
      redraw: () => S.redraw(),
      picked: () => ({ key: picked, locked }),
      screenOf: key => { const n = screen.find(s => s.key === key); return n ? { x: n.x, y: n.y } : null; },
      scene: S,
    };
  }

  // ---- key on the sign-in screen
  function keyScene(stage) {
    const sparks = [];
    const box = (px, py, pz, bx, by, bz) => {
      const qx = Math.abs(px) - bx, qy = Math.abs(py) - by, qz = Math.abs(pz) - bz;
      const o = Math.hypot(Math.max(qx, 0), Math.max(qy, 0), Math.max(qz, 0));
      return o + Math.min(Math.max(qx, qy, qz), 0);
    };
    const BITS = [[0.44, 0.2], [0.58, 0.13], [0.71, 0.24]];
    function sdf(x, y, z) {
      const bow = Math.hypot(Math.hypot(x + 0.5, y) - 0.24, z) - 0.09;
      const sx = Math.max(-0.27, Math.min(0.78, x));
      const shaft = Math.hypot(x - sx, y, z) - 0.075;
      const collar = box(x + 0.19, y, z, 0.035, 0.12, 0.12) - 0.01;
      let d = Math.min(bow, shaft, collar);
      for (const [bx, h] of BITS) d = Math.min(d, box(x - bx, y + 0.05 + h / 2, z, 0.05, h / 2, 0.035));
      return d;
    }
    const LK = (() => { const n = Math.hypot(-0.45, 0.6, 0.66); return [-0.45 / n, 0.6 / n, 0.66 / n]; })();
    return Scene(stage, {
      pal: AMBERS.concat(['#fff6dc', '#bdb7a9']),
      fps: 30, still: 2.2, fs: w => (w < 360 ? 6 : 7),
      draw(S, t, dt) {
        const ph = (t % 10) / 10;
        let thr = -1;
        if (ph >= 0.55 && ph < 0.68) thr = 0.15 + (ph - 0.55) / 0.13 * 0.75;
        else if (ph >= 0.68 && ph < 0.76) thr = 2;
        else if (ph >= 0.76 && ph < 0.92) thr = 0.9 - (ph - 0.76) / 0.16 * 0.75;
        const scale = Math.min(S.h * 0.62, S.w * 0.52), cx = S.w / 2, cy = S.h / 2;
        const ang = t * 0.8, ca = Math.cos(ang), sa = Math.sin(ang), tl = 0.35, ct = Math.cos(tl), st = Math.sin(tl);
        const gone = thr > 1.5;
        if (!gone) {
          for (let r = 0; r < S.rows; r++) {
            const v = -(S.oy + (r + 0.5) * S.ch - cy) / scale;
            for (let c = 0; c < S.cols; c++) {
              const u = (S.ox + (c + 0.5) * S.cw - cx) / scale, q = u * u + v * v;
              if (q > 0.92 * 0.92) continue;
              // Orthographic ray from the viewer along −z, started at the bounding sphere.
              let z = Math.sqrt(0.92 * 0.92 - q), hit = false, kx = 0, ky = 0, kz = 0;
              for (let i = 0; i < 44; i++) {
                // Into key space: turn about y, then tilt about x.
                const x1 = u * ca + z * sa, z1 = -u * sa + z * ca;
                const y2 = v * ct - z1 * st, z2 = v * st + z1 * ct;
                const d = sdf(x1, y2, z2);
                if (d < 0.004) { hit = true; kx = x1; ky = y2; kz = z2; break; }
                z -= d;
                if (z < -0.95) break;
              }
              if (!hit) continue;
              if (thr > -1) {
                const n = noise3(kx * 6 + 3.1, ky * 6 + 7.3, kz * 6 + 1.7);
                if (n < thr) {
                  if (n > thr - 0.04 && sparks.length < 300 && dt > 0 && hash3(c, r, Math.floor(t * 30)) < 0.3) {
                    sparks.push({ x: c, y: r, vy: 4 + 6 * hash2(c, r), life: 1 + hash2(r, c) });
                  }
                  continue;
                }
              }
              // Normal by the tetrahedron of four samples, turned back into view space.
              const e = 0.003, a = [1, -1, -1], b = [-1, -1, 1], cc = [-1, 1, -1], dd = [1, 1, 1];
              const f = k => sdf(kx + k[0] * e, ky + k[1] * e, kz + k[2] * e);
              const fa = f(a), fb = f(b), fc = f(cc), fd = f(dd);
              let nx = a[0] * fa + b[0] * fb + cc[0] * fc + dd[0] * fd;
              let ny = a[1] * fa + b[1] * fb + cc[1] * fc + dd[1] * fd;
              let nz = a[2] * fa + b[2] * fb + cc[2] * fc + dd[2] * fd;
              const nl = Math.hypot(nx, ny, nz) || 1; nx /= nl; ny /= nl; nz /= nl;
              const ny1 = ny * ct + nz * st, nz1 = -ny * st + nz * ct;
              const vx = nx * ca - nz1 * sa, vz = nx * sa + nz1 * ca, vy = ny1;
              const diff = Math.max(0, vx * LK[0] + vy * LK[1] + vz * LK[2]);
              const rz = 2 * diff * vz - LK[2];
              const shine = Math.pow(Math.max(0, rz), 18);
              const rim = Math.pow(1 - Math.max(0, vz), 3);
              const bright = 0.22 + 0.7 * diff + 0.5 * shine + 0.4 * rim;
              const lv = Math.max(1, Math.min(9, Math.round(bright * 9)));
              S.put(c, r, RAMP[lv], shine > 0.6 ? 10 : lv);
            }
          }
        }
        for (let i = sparks.length - 1; i >= 0; i--) {
          const p = sparks[i];
          p.life -= dt; p.y -= p.vy * dt;
          if (p.life <= 0 || p.y < 0) { sparks.splice(i, 1); continue; }
          S.put(p.x, p.y, p.life > 0.6 ? '*' : '.', p.life > 0.6 ? 9 : 5);
        }
        if (gone) {
          const cap = '[ ключ исчез ]';
          S.text(Math.floor((S.cols - cap.length) / 2), Math.floor(S.rows / 2), cap, 11);
        }
      },
    });
  }

  // ---- section titles
  const GLYPHS = '!<>-_\\/[]{}—=+*^?#01';
  const scrambling = new Map();
  function scramble(sec) {
    const h = sec && sec.querySelector('.sechead .title');
    if (!h || still()) return;
    const node = [...h.childNodes].find(n => n.nodeType === 3 && n.data.trim());
    if (!node) return;
    const prev = scrambling.get(node);
    if (prev) { clearInterval(prev.timer); node.data = prev.text; }
    const text = node.data, dur = Math.min(700, 250 + 30 * text.length), t0 = performance.now();
    const job = { text, timer: 0 };
    const step = () => {
      const p = (performance.now() - t0) / dur;
      if (p >= 1) { clearInterval(job.timer); scrambling.delete(node); node.data = text; return; }
      const upto = Math.floor(p * text.length);
      let s = '';
      for (let i = 0; i < text.length; i++) {
        s += i < upto || text[i] === ' ' ? text[i] : GLYPHS[Math.floor(Math.random() * GLYPHS.length)];
      }
      node.data = s;
    };
    job.timer = setInterval(step, 40);
    scrambling.set(node, job);
    step();
  }

  let inited = false;
  function init() {
    if (inited) return;
    inited = true;
    background();
    ring();
    for (const el of document.querySelectorAll('.kstage')) keyScene(el);
    document.addEventListener('ob:nav', e => scramble(e.detail && e.detail.el));
    watchWave();
    watchCovers();
    // The flag table belongs to the servers screen.
    if (typeof FLAGS === 'object' && FLAGS) flags(FLAGS);
  }

  return { Scene, ramp, flags, globe, init, noise2, noise3, hash, scenes, stats, RAMP };
})();
