'use strict';
// Where the window tests click and look: the page laid out at the window's size
// in headless Chromium, signed in; prints {"selector": [x, y, width, height]}
// in page coordinates for each selector given ("section:selector" with that
// section shown; "banner:selector" with the update banner shown).
const path = require('node:path');
const { openPage, closeBrowser } = require(path.join(__dirname, '..', 'page', 'harness'));

async function main() {
  const P = await openPage({ answers: { goGetSub: 'https://sub.invalid/sub/x' } });
  await P.run(1000);
  const out = {};
  for (const arg of process.argv.slice(2)) {
    // "logs:SELECTOR" is looked up with the log section shown.
    const [sec, sel] = arg.includes(':') ? arg.split(/:(.*)/s, 2) : ['vpn', arg];
    // The banner as a check fills it: its version line has a height then.
    if (sec === 'banner') await P.page.evaluate(() => { nav('vpn'); $('updBanVer').textContent = 'Orbelline 1'; show('updBanner'); });
    else await P.page.evaluate(s => nav(s), sec);
    const b = await P.page.locator(sel).first().boundingBox();
    if (!b) throw new Error('not on screen: ' + sel);
    out[arg] = [Math.round(b.x), Math.round(b.y), Math.round(b.width), Math.round(b.height)];
  }
  await P.close();
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().then(closeBrowser, async e => {
  await closeBrowser();
  process.stderr.write(String(e.stack || e) + '\n');
  process.exit(1);
});
