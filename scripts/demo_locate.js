'use strict';
// Where the demo clicks in the real window: the page laid out at the window's
// size in headless Chromium, signed out, signed in and on the program picker, with the centres of the
// controls printed as JSON ({"selector": [x, y]}, page coordinates).
const path = require('node:path');
const { openPage, closeBrowser } = require(path.join(__dirname, '..', 'tests', 'page', 'harness'));

async function centres(P, selectors) {
  const out = {};
  for (const sel of selectors) {
    const box = await P.page.locator(sel).first().boundingBox();
    if (!box) throw new Error('not on screen: ' + sel);
    out[sel] = [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];
  }
  return out;
}

async function main() {
  const signedOut = await openPage();
  const login = await centres(signedOut, ['#lgCode', '#lgCodeBtn']);
  await signedOut.close();
  const signedIn = await openPage({ answers: { goHasToken: '1', goGetSub: 'https://sub.invalid/sub/x' } });
  await signedIn.run(1000);
  const servers = await centres(signedIn, ['#modeProxy', '#modeTun', '#ways .way[data-i="0"]', '#ways .way:first-child', '#power',
    '[data-nav="split"]']);
  await signedIn.page.click('[data-nav="split"]');
  await signedIn.settle();
  const split = await centres(signedIn, ['.spmode[data-mode="apps"]']);
  await signedIn.close();
  process.stdout.write(JSON.stringify({ ...login, ...servers, ...split }) + '\n');
}

main().then(closeBrowser, async e => {
  await closeBrowser();
  process.stderr.write(String(e.stack || e) + '\n');
  process.exit(1);
});
