// The boot page hands the window to the site once it answers: at once and
// without animation for a quick site, after settling the breathing tile for a
// slow one, always by replacement, and to the right start path.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBootPage, HOLE_RADII, until, fetchesSettled, runUntilHandedOver, holeRadii, tileTilt, ONE_PAGE,
  PAGE_PER_CASE,
} from './harness.mjs';

const { open, site } = useBootPage();

const historyLength = (page) => page.evaluate(() => history.length);
const AHEAD = /^rotateX\(-?0deg\) rotateY\(-?0deg\)$/;

test('a site that answers in 100 ms is opened without animation, leaving no history entry', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({ app: { origin: s.origin, theme: 'system', start: null } });
  try {
    const { page, records } = boot;
    const entries = await historyLength(page);
    await until(() => s.held.length === 1, 'the held probe');
    await page.clock.runFor(100);
    s.mode = 'up';
    s.release(200);
    await fetchesSettled(page);
    // Still well within STILL_FOR: a quick site needs no waiting animation.
    await runUntilHandedOver(page, s.origin + '/', 200, 16);

    assert.deepEqual(s.navigations, ['/']);
    assert.equal(s.probes, 1);
    assert.equal(await historyLength(page), entries, 'the boot page was replaced, not pushed');
    await page.goBack();
    assert.notEqual(page.url(), boot.bootUrl, 'going back does not return to the boot page');

    assert.deepEqual(records.filter((r) => 'r' in r && r.r !== HOLE_RADII[r.hole]), [], 'the holes never breathed');
    assert.deepEqual(records.filter((r) => 'offline' in r), [], 'the offline look never showed');
    for (const r of records.filter((r) => 'transform' in r)) assert.match(r.transform, AHEAD);
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('a site that answers after 2 s: the tile breathes, settles, then hands over', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({ app: { origin: s.origin, theme: 'light', start: '/inbox' } });
  try {
    const { page, records } = boot;
    const entries = await historyLength(page);
    await until(() => s.held.length === 1, 'the held probe');

    await page.clock.runFor(399);
    assert.deepEqual(await holeRadii(page), HOLE_RADII, 'still for the first 400 ms');

    // Waiting: each hole shrinks by up to 22 % and comes back, one after another.
    const seen = HOLE_RADII.map(() => new Set());
    for (let t = 399; t < 2000; t += 100) {
      await page.clock.runFor(100);
      (await holeRadii(page)).forEach((r, i) => {
        assert.ok(r <= HOLE_RADII[i] + 1e-9 && r >= HOLE_RADII[i] * 0.78 - 1e-9, `hole ${i} radius ${r}`);
        seen[i].add(r.toFixed(3));
      });
    }
    seen.forEach((values, i) => assert.ok(values.size > 5, `hole ${i} kept changing (${values.size} radii)`));
    const radiiNow = await holeRadii(page);
    assert.ok(radiiNow.some((r, i) => r < HOLE_RADII[i] * 0.97), `breathing by 2 s: ${radiiNow}`);
    assert.equal(await page.evaluate(() => document.body.classList.contains('offline')), false);

    // The site answers: the tile eases back to rest before the page goes.
    s.release(200);
    await fetchesSettled(page);
    await page.clock.runFor(700);
    assert.equal(page.url(), boot.bootUrl, 'still settling 0.7 s after the answer');
    await runUntilHandedOver(page, s.origin + '/inbox', 5000);

    // The last pose before the replacement: every hole at its own radius, facing ahead.
    const last = HOLE_RADII.map((_, i) => records.filter((r) => r.hole === i).at(-1).r);
    assert.deepEqual(last, HOLE_RADII);
    assert.match(records.filter((r) => 'transform' in r).at(-1).transform, AHEAD);
    assert.equal(await historyLength(page), entries);
    assert.equal(s.probes, 1, 'no further attempt once the hand-over began');
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('an HTTP error status counts as up: the site shows its own error page', ONE_PAGE, async () => {
  const s = await site('error');
  const boot = await open({ app: { origin: s.origin, start: '/broken' } });
  try {
    await fetchesSettled(boot.page);
    await runUntilHandedOver(boot.page, s.origin + '/broken', 300, 16);
    assert.deepEqual(s.navigations, ['/broken']);
    assert.match(await boot.page.textContent('body'), /status 500/);
  } finally {
    await boot.close();
  }
});

test('start path: the query wins, then the object, and only plain absolute paths', PAGE_PER_CASE, async () => {
  const s = await site('up');
  const q = (value) => '?start=' + encodeURIComponent(value);
  const cases = [
    { name: 'query over object', query: q('/inbox'), start: '/other', expect: '/inbox' },
    { name: 'empty query falls back', query: '?start=', start: '/other', expect: '/other' },
    { name: 'first query pair', query: q('/a') + '&start=' + encodeURIComponent('/b'), start: null, expect: '/a' },
    { name: 'query with query and fragment', query: q('/a/b?x=1&y=%20#frag'), start: null, expect: '/a/b?x=1&y=%20#frag' },
    { name: 'object start', query: '', start: '/projects/7?tab=runs', expect: '/projects/7?tab=runs' },
    { name: 'object start null', query: '', start: null, expect: '/' },
    { name: 'object start empty', query: '', start: '', expect: '/' },
    { name: 'object start absent', query: '', expect: '/' },
    { name: 'object start not text', query: '', start: 42, expect: '/' },
    { name: 'two slashes', query: '', start: '//evil.example/x', expect: '/' },
    { name: 'no leading slash', query: '', start: 'x', expect: '/' },
    { name: 'two slashes in the query', query: q('//x'), start: '/other', expect: '/' },
    { name: 'relative query', query: q('inbox'), start: '/other', expect: '/' },
  ];
  for (const c of cases) {
    const app = { origin: s.origin };
    if ('start' in c) app.start = c.start;
    const boot = await open({ app, query: c.query });
    try {
      await fetchesSettled(boot.page);
      await runUntilHandedOver(boot.page, s.origin + c.expect, 300, 16);
    } catch (err) {
      err.message = `${c.name}: ${err.message}`;
      throw err;
    } finally {
      await boot.close();
    }
  }
});

test('the page loads nothing but itself and the probe', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({ app: { origin: s.origin } });
  try {
    const requests = [];
    boot.page.on('request', (r) => requests.push(r.url()));
    await boot.page.reload();
    await until(() => requests.includes(s.origin + '/'), 'the probe');
    const others = requests.filter((u) => u !== boot.bootUrl && u !== s.origin + '/' && !u.endsWith('/favicon.ico'));
    assert.deepEqual(others, []);
    assert.equal(await boot.page.evaluate(() => document.querySelectorAll('[src], link, use, image').length), 0);
  } finally {
    await boot.close();
  }
});

test('tilt: the tile turns toward the pointer and back when it leaves', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({
    app: { origin: s.origin },
    context: { viewport: { width: 1000, height: 600 } },
  });
  try {
    const { page } = boot;
    await page.mouse.move(999, 300);  // right edge, vertical middle
    await page.clock.runFor(2000);
    const [x1, y1] = await tileTilt(page);
    assert.ok(Math.abs(x1) < 0.05, `no vertical turn at mid height: ${x1}`);
    assert.ok(y1 > 7.5 && y1 <= 8, `turned right by about 8 degrees: ${y1}`);

    await page.mouse.move(0, 0);  // top left corner
    await page.clock.runFor(2000);
    const [x2, y2] = await tileTilt(page);
    assert.ok(x2 > 7.5 && y2 < -7.5, `turned toward the top left: ${x2}, ${y2}`);

    await page.mouse.move(-20, -20);  // out of the page
    await page.clock.runFor(3000);
    assert.deepEqual((await tileTilt(page)).map(Math.abs), [0, 0]);
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('settling brings a tilted tile back to face ahead before the hand-over', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({
    app: { origin: s.origin },
    context: { viewport: { width: 1000, height: 600 } },
  });
  try {
    const { page, records } = boot;
    await until(() => s.held.length === 1, 'the held probe');
    await page.mouse.move(999, 599);
    await page.clock.runFor(2000);
    const [tx, ty] = await tileTilt(page);
    assert.ok(tx < -7 && ty > 7, `tilted: ${tx}, ${ty}`);

    s.release(200);
    await fetchesSettled(page);
    await runUntilHandedOver(page, s.origin + '/', 5000);
    assert.match(records.filter((r) => 'transform' in r).at(-1).transform, AHEAD);
  } finally {
    await boot.close();
  }
});

test('a hidden window hands over without waiting for display frames', ONE_PAGE, async () => {
  // A hidden window (the app started at login) gets no display frames; the
  // page must not sit on the boot page until the window is shown.
  const hide = `
    window.__hidden = false;
    Object.defineProperty(document, 'visibilityState', { get: () => (window.__hidden ? 'hidden' : 'visible') });
  `;
  const cases = [
    { name: 'hidden when the site answers', hideAt: 'before-answer' },
    { name: 'hidden while settling', hideAt: 'while-settling' },
  ];
  for (const c of cases) {
    const s = await site('hold');
    const boot = await open({ app: { origin: s.origin, start: '/quiet' }, scripts: [hide] });
    try {
      const { page } = boot;
      await until(() => s.held.length === 1, 'the held probe');
      await page.clock.runFor(2000);  // breathing
      if (c.hideAt === 'before-answer') {
        await page.evaluate(() => { window.__hidden = true; });
        // The answer alone must bring the hand-over: the page may be gone the
        // moment it arrives, so nothing is asked of it after the release.
        s.release(200);
      } else {
        s.release(200);
        await fetchesSettled(page);
        await page.clock.runFor(100);
        assert.equal(page.url(), boot.bootUrl, `${c.name}: still settling while visible`);
        await page.evaluate(() => { window.__hidden = true; document.dispatchEvent(new Event('visibilitychange')); });
      }
      // No clock is run from here on: no display frame comes.
      await page.waitForURL(s.origin + '/quiet', { timeout: 5000 });
      assert.deepEqual(s.navigations, ['/quiet'], c.name);
      assert.equal(s.probes, 1, c.name);
    } catch (err) {
      err.message = `${c.name}: ${err.message}`;
      throw err;
    } finally {
      await boot.close();
    }
  }
});
