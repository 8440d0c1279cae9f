'use strict';
// Runs the page tests, or says plainly what is missing for them.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

function missing(what, fix) {
  console.error('page tests cannot run: ' + what + '\n  ' + fix);
  process.exit(1);
}

try {
  require.resolve('playwright-core', { paths: [__dirname] });
} catch (e) {
  missing('node_modules/playwright-core is not installed', 'run `npm ci` in ' + __dirname);
}
const chromium = process.env.ORBELLINE_CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromium)) missing(chromium + ' does not exist', 'apt-get install -y chromium');
const page = process.env.ORBELLINE_PAGE || path.resolve(__dirname, '../../build/page/page.html');
if (!fs.existsSync(page)) missing(page + ' does not exist', 'build the target orbelline_page');

// The end-to-end tests need the test world and have tests of their own.
const files = fs.readdirSync(__dirname).filter(f => f.endsWith('.test.js') && !f.endsWith('e2e.test.js')).sort();
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { cwd: __dirname, stdio: 'inherit' });
process.exit(r.status == null ? 1 : r.status);
