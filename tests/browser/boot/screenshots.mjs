// Writes screenshots of the boot page's states for a visual check:
//
//   node tests/browser/boot/screenshots.mjs [out-dir]
//
// out-dir defaults to a fresh folder under the system's temporary directory;
// nothing is written into the repository. Not a test: it asserts nothing.

import { mkdtemp, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from '../lib/chromium.mjs';
import { serveBootPage, serveSite, openBoot, until, finishTransitions, refuseNavigations } from './harness.mjs';

const out = process.argv[2] ?? await mkdtemp(join(tmpdir(), 'ostrel-boot-shots-'));
await mkdir(out, { recursive: true });

const browser = await launchChromium();
const bootServer = await serveBootPage();
const held = await serveSite('hold');
const down = await serveSite('drop');
const up = await serveSite('up');
const viewport = { width: 1280, height: 820 };

async function shoot(name, { theme, system = 'light', site, wait, scale = 1, start = null }) {
  const boot = await openBoot(browser, bootServer, {
    app: { origin: site.origin, theme, start },
    context: { viewport, colorScheme: system, deviceScaleFactor: scale },
  });
  try {
    await wait(boot.page);
    await finishTransitions(boot.page);
    const file = join(out, `${name}.png`);
    const clip = scale > 1 ? { x: viewport.width / 2 - 200, y: viewport.height / 2 - 120, width: 400, height: 320 } : undefined;
    await boot.page.screenshot({ path: file, clip });
    console.log(file);
  } finally {
    await boot.close();
  }
}

const still = (page) => until(() => held.held.length > 0, 'the held probe').then(() => page.clock.runFor(100));
const breathing = async (page) => { await still(page); await page.mouse.move(1100, 200); await page.clock.runFor(1500); };
const offline = (page) => page.locator('body.offline').waitFor();
// The link's page and then the site's front page answer by leaving the app; the
// app refuses both hand-overs.
const refused = async (page) => {
  await refuseNavigations(page, (url) => url.startsWith(up.origin + '/'));
  for (let i = 0; i < 200 && !(await page.evaluate(() => document.body.classList.contains('offline'))); i++) {
    await page.clock.runFor(50);
  }
  await offline(page);
};

try {
  await shoot('light', { theme: 'light', site: held, wait: still });
  await shoot('dark', { theme: 'dark', site: held, wait: still });
  await shoot('light-breathing-tilted', { theme: 'system', site: held, wait: breathing });
  await shoot('offline-light', { theme: 'light', site: down, wait: offline });
  await shoot('offline-dark', { theme: 'system', system: 'dark', site: down, wait: offline });
  await shoot('refused-light', { theme: 'light', site: up, wait: refused, start: '/moved' });
  await shoot('tile-2x-light', { theme: 'light', site: held, wait: still, scale: 2 });
  await shoot('offline-2x-dark', { theme: 'dark', site: down, wait: offline, scale: 2 });
  await shoot('offline-2x-light-keyboard-focus', {
    theme: 'light', site: down, scale: 2, wait: async (page) => { await offline(page); await page.keyboard.press('Tab'); },
  });
} finally {
  held.drop();
  await browser.close();
  await bootServer.close();
  await held.close();
  await down.close();
  await up.close();
}
