'use strict';
// The map: a globe of the service's countries with the user's own position.

// Country key → latitude, longitude, city, label offset (columns, rows).
const MAPCO = {
  de: [50.11, 8.68, 'Франкфурт', -1, 0], se: [57.71, 11.97, 'Гётеборг', 0, -2], pl: [52.23, 21.01, 'Варшава', 1, 1],
  lt: [54.69, 25.28, 'Вильнюс', 1, 0], ru: [55.75, 37.62, 'Москва', 1, -1], nl: [52.37, 4.9, 'Амстердам', -1, -1],
  fi: [60.17, 24.94, 'Хельсинки', 1, -2], lv: [56.95, 24.1, 'Рига', 1, 0],
};
// Public IP-geolocation services, asked in order; the page asks them itself.
const GEO_SERVICES = ['https://ipapi.co/json/', 'https://ipwho.is/'];
const GEO_TIMEOUT_MS = 6000;
const CHIP_COLOURS = { ok: '#2bd9a8', failed: '#ff4d5e', idle: '#ffb84a' };

let GLOBE = null, ME = null, meAsked = false;
let mapSig = null, mapNodes = [], mapLinks = [], mapPicked = null;

// Catalogue keys differ from the table's for some countries ("se2", "nl2"):
// the two-letter code finds those.
function mapCoordsOf(c) {
  if (!c) return null;
  const k = String(c.key || '').toLowerCase(), cc = String(c.cc || '').toLowerCase();
  if (MAPCO[k]) return [k, MAPCO[k]];
  if (MAPCO[cc]) return [cc, MAPCO[cc]];
  return null;
}
function mapState(ci) {
  if (conn && connC === ci) return 'ok';
  const p = PINGS[ci];
  return p && !p.ok ? 'failed' : 'idle';
}
function mapCountries() {
  const out = [];
  countries().forEach((c, ci) => {
    const m = mapCoordsOf(c);
    if (m) out.push({ ci, c, key: m[0], co: m[1], state: mapState(ci) });
  });
  return out;
}

// Rebuilds nodes, links and chips when the keys or states change.
function mapRefresh() {
  const list = mapCountries();
  const sig = list.map(x => x.key + ':' + x.state).join(',') + (ME ? '|me' : '');
  if (sig === mapSig) return;
  mapSig = sig;
  mapNodes = list.map(x => ({
    key: x.key, ci: x.ci, name: x.c.name || x.key, lat: x.co[0], lon: x.co[1], city: x.co[2], off: [x.co[3], x.co[4]],
    state: x.state, label: x.key.toUpperCase() + (x.state === 'ok' ? ' ● online' : x.state === 'failed' ? ' !!' : ''),
  }));
  mapLinks = [];
  if (ME) {
    for (const n of mapNodes) mapLinks.push({ a: 'you', b: n.key, hot: n.state === 'ok' });
    mapNodes.push({ key: 'you', name: 'Вы', lat: ME.lat, lon: ME.lon, city: ME.city, off: [0, 2], state: 'you', label: 'ВЫ' });
  } else {
    for (const n of mapNodes.slice(1)) mapLinks.push({ a: mapNodes[0].key, b: n.key, hot: false });
  }
  mapChips();
  mapHint();
}

function mapChips() {
  const box = $('mapChips');
  if (!box) return;
  box.textContent = '';
  for (const n of mapNodes) {
    if (n.state === 'you') continue;
    const chip = document.createElement('button');
    chip.type = 'button';
    chip.className = 'mchip';
    chip.dataset.key = n.key;
    const sq = document.createElement('i');
    sq.style.background = CHIP_COLOURS[n.state] || CHIP_COLOURS.idle;
    chip.append(sq, n.name);
    chip.addEventListener('mouseenter', () => GLOBE && GLOBE.pick(n.key, false));
    chip.addEventListener('mouseleave', () => GLOBE && GLOBE.pick(null, false));
    chip.addEventListener('click', () => GLOBE && GLOBE.pick(n.key, true));
    box.appendChild(chip);
  }
}

function mapHint() {
  const el = $('mapHint');
  if (!el) return;
  const n = mapPicked !== null ? mapNodes.find(x => x.key === mapPicked) : null;
  let text;
  if (n && n.state === 'you') text = 'Вы · ' + (n.city || '') + ' — ваше подключение к сети';
  else if (n) {
    text = n.name + ' · ' + n.city + ' — ' + (n.state === 'ok' ? 'подключено, выход ' + lastExit
      : n.state === 'failed' ? 'не ответил на проверку пинга' : 'доступно для подключения');
  } else {
    text = ME ? 'Вы · ' + (ME.city || '') + ' — ' : '';
    const c = conn ? countries()[connC] : null;
    text += conn ? 'подключено: ' + (c ? c.name : '') + ' · выход ' + lastExit
      : 'не подключено · наведите на страну или потяните глобус';
  }
  el.textContent = text;
}

async function lookupMe() {
  for (const url of GEO_SERVICES) {
    const ctl = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = ctl ? setTimeout(() => ctl.abort(), GEO_TIMEOUT_MS) : 0;
    try {
      const r = await fetch(url, { signal: ctl && ctl.signal, credentials: 'omit', referrerPolicy: 'no-referrer', cache: 'no-store' });
      if (!r.ok) continue;
      const j = await r.json();
      if (!j || j.latitude == null || j.longitude == null) continue;
      const lat = Number(j.latitude), lon = Number(j.longitude);
      if (!Number.isFinite(lat) || !Number.isFinite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180) continue;
      ME = { lat, lon, city: typeof j.city === 'string' ? j.city.slice(0, 60) : '' };
      mapSig = null;
      mapRefresh();
      if (GLOBE) GLOBE.redraw();
      return;
    } catch (e) {
      // the next service
    } finally {
      clearTimeout(timer);
    }
  }
}

function buildMap() {
  const body = $('mapBody');
  body.innerHTML = '<div class="globebox panel"><div class="caption">globe.sys — сеть Orbelline</div>'
    + '<div class="caption gdrag">[ тяните, чтобы вращать ]</div>'
    + '<div id="globeStage" class="stage gstage"><canvas class="ac"></canvas><canvas class="ag"></canvas></div></div>'
    + '<div id="mapHint" class="maphint dim">наведите на страну или потяните глобус</div>'
    + '<div id="mapChips" class="mchips"></div>';
}

function enterMap() {
  if (!GLOBE) {
    buildMap();
    if (window.OBA && typeof OBA.globe === 'function') {
      GLOBE = OBA.globe($('globeStage'), {
        nodes: () => { mapRefresh(); return mapNodes; },
        links: () => mapLinks,
        pick: key => { mapPicked = key; mapHint(); },
      });
    }
  }
  mapSig = null;
  mapRefresh();
  if (GLOBE) GLOBE.pick(null, false);
  mapPicked = GLOBE ? GLOBE.picked().key : null;
  mapHint();
  if (!meAsked) { meAsked = true; lookupMe(); }
  if (GLOBE) GLOBE.kick();
}
