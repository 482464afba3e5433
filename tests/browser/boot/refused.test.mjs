// A hand-over that the app refuses (the site sends the page somewhere the main
// window does not load, and the app opens it in the default browser) must not
// leave the boot page waiting for a page that never comes; a site that is only
// slow to serve its page must still be left to load.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBootPage, until, fence, fetchesSettled, runUntilHandedOver, refuseNavigations, handOverRefusedScript, ONE_PAGE,
} from './harness.mjs';

const { open, site } = useBootPage();

// Runs the page clock in small steps until `check` holds; fails after `withinMs`
// of page time.
async function runUntil(page, check, what, withinMs = 5000, stepMs = 50) {
  for (let spent = 0; spent <= withinMs; spent += stepMs) {
    if (await check()) return;
    try {
      await page.clock.runFor(stepMs);
    } catch {
      // a navigation being cancelled while the clock runs; the check decides
    }
  }
  if (!(await check())) throw new Error(`timed out waiting for ${what}`);
}

const isOffline = (page) => page.evaluate(() => document.body.classList.contains('offline'));

test('a refused hand-over to a link\'s page probes again and opens the front page', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({ app: { origin: s.origin, start: '/moved?x=1' } });
  try {
    const { page } = boot;
    const refused = await refuseNavigations(page, (url) => url === s.origin + '/moved?x=1');
    await until(() => s.held.length === 1, 'the held probe');
    s.mode = 'up';
    s.release(200);
    await fetchesSettled(page);
    await runUntil(page, () => refused.length === 1, 'the refused hand-over');

    // Back to probing: a second probe, then the site's front page.
    await fetchesSettled(page, 2);
    await runUntilHandedOver(page, s.origin + '/', 5000);
    assert.deepEqual(refused, [s.origin + '/moved?x=1']);
    assert.deepEqual(s.navigations, ['/']);
    assert.equal(s.probes, 2);
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('a refused hand-over to the front page shows the offline look and retries when asked', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({ app: { origin: s.origin, start: null } });
  try {
    const { page } = boot;
    let refusing = true;
    const refused = await refuseNavigations(page, (url) => refusing && url === s.origin + '/');
    await until(() => s.held.length === 1, 'the held probe');
    s.mode = 'up';
    s.release(200);
    await fetchesSettled(page);
    await runUntil(page, () => refused.length === 1, 'the refused hand-over');
    await runUntil(page, () => isOffline(page), 'the offline look');

    // No retry of its own: each one would open the browser again.
    await page.clock.runFor(60_000);
    await fence(page, s);
    assert.equal(s.probes, 1);
    assert.equal(page.url(), boot.bootUrl);
    assert.equal(await isOffline(page), true);
    assert.equal(await page.isVisible('#retry'), true);

    // The user asks again, and this time the site stays in the app.
    refusing = false;
    await page.click('#retry');
    await fetchesSettled(page, 3);  // the fence was the second fetch
    await runUntilHandedOver(page, s.origin + '/', 5000);
    assert.deepEqual(refused, [s.origin + '/']);
    assert.deepEqual(s.navigations, ['/']);
    assert.equal(s.probes, 2);
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('a site slow to serve its page is left to load; a refusal while probing changes nothing', ONE_PAGE, async () => {
  const s = await site('hold');
  s.holdPages = true;
  const boot = await open({ app: { origin: s.origin, start: '/slow' } });
  try {
    const { page, records } = boot;
    await until(() => s.held.length === 1, 'the held probe');
    // Nothing the page started is refused: the page is not handing over.
    await page.evaluate(await handOverRefusedScript());
    s.release(200);
    await fetchesSettled(page);

    // One run of the clock takes the page through settling and the hand-over
    // and then a minute on: the page cannot be asked anything while its
    // navigation is in flight, but any timer of its own would fire in here.
    await page.clock.runFor(60_000);
    await until(() => s.heldPages.length === 1, 'the hand-over reaching the site');
    assert.equal(s.probes, 1);

    s.releasePages(200);
    await page.waitForURL(s.origin + '/slow', { timeout: 5000 });
    assert.deepEqual(s.navigations, ['/slow']);
    assert.equal(s.probes, 1);
    assert.deepEqual(records.filter((r) => 'offline' in r), []);
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});
