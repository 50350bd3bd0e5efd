// Rasterises scripts/logo.svg (our own artwork) into the PNG icons of public/:
//   logo.png 32 x 32, logo-lg.png 64 x 64, readme-logo.png 2048 x 2048.
// Uses playwright-core with Debian's Chromium; run with `npm run make-logos`.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const svg = readFileSync(join(here, 'logo.svg'), 'utf8');
const targets = [
  ['logo.png', 32],
  ['logo-lg.png', 64],
  ['readme-logo.png', 2048],
];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  for (const [name, size] of targets) {
    const page = await browser.newPage({ viewport: { width: size, height: size }, deviceScaleFactor: 1 });
    const sized = svg.replace('<svg ', `<svg width="${size}" height="${size}" `);
    await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent"><div style="width:${size}px;height:${size}px;line-height:0">${sized}</div></body></html>`);
    const png = await page.screenshot({ clip: { x: 0, y: 0, width: size, height: size }, omitBackground: true });
    writeFileSync(join(here, '..', 'public', name), png);
    await page.close();
    console.log(`public/${name}: ${size}x${size}, ${png.length} bytes`);
  }
} finally {
  await browser.close();
}
