// While the site does not answer, the boot page shows its offline look and
// tries again: every 5 s, on "重试" and when the network comes back, one probe
// at a time. A missing or broken app object leaves it offline, without errors.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBootPage, closedOrigin, until, fence, fetchesSettled, runUntilHandedOver, finishTransitions, holeRadii, HOLE_RADII,
  ONE_PAGE,
  PAGE_PER_CASE,
} from './harness.mjs';

const { open, site } = useBootPage();

const isOffline = (page) => page.evaluate(() => document.body.classList.contains('offline'));

// What a user sees of the offline look, with its fade finished.
async function offlineLook(page) {
  await finishTransitions(page);
  return page.evaluate(() => {
    const note = document.querySelector('.note');
    const style = getComputedStyle(note);
    return {
      texts: [...note.children].map((el) => el.textContent),
      noteVisible: style.visibility === 'visible' && style.opacity === '1',
      tileFilter: getComputedStyle(document.getElementById('tile')).filter,
    };
  });
}

const OFFLINE_LOOK = {
  texts: ['无法连接服务器', '检查网络连接，恢复后会自动重试', '重试'],
  noteVisible: true,
  tileFilter: 'grayscale(1) opacity(0.45)',
};

test('an unreachable site shows the offline look and retries every 5 s', ONE_PAGE, async () => {
  const s = await site('drop');
  const boot = await open({ app: { origin: s.origin } });
  try {
    const { page } = boot;
    await page.locator('body.offline').waitFor();
    assert.deepEqual(await offlineLook(page), OFFLINE_LOOK);
    assert.equal(s.probes, 1);

    for (let round = 2; round <= 4; round++) {
      await page.clock.runFor(4999);
      await fence(page, s);
      assert.equal(s.probes, round - 1, 'not before 5 s');
      await page.clock.runFor(1);
      await until(() => s.probes === round, `probe ${round}`);
      await fetchesSettled(page, 2 * round - 1);  // the probes and the fences so far
      assert.equal(await isOffline(page), true);
    }
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('a probe never takes a kept answer: a site gone since the last hand-over shows offline', ONE_PAGE, async () => {
  const s = await site('up');
  s.cacheFor = 3600;  // answers the browser could keep and reuse for an hour
  const boot = await open({ app: { origin: s.origin } });
  try {
    const { page } = boot;
    await fetchesSettled(page);
    await runUntilHandedOver(page, s.origin + '/');
    assert.equal(s.probes, 1);

    // The boot page again, once the site has gone away.
    s.mode = 'drop';
    await page.goto(boot.bootUrl);
    await until(() => s.probes === 2, 'the second probe at the site');
    await fetchesSettled(page, 2);
    await page.locator('body.offline').waitFor();
    assert.equal(page.url(), boot.bootUrl);
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('a closed port counts as down too', ONE_PAGE, async () => {
  const boot = await open({ app: { origin: await closedOrigin() } });
  try {
    await boot.page.locator('body.offline').waitFor();
    assert.deepEqual(await offlineLook(boot.page), OFFLINE_LOOK);
    assert.equal(boot.page.url(), boot.bootUrl);
  } finally {
    await boot.close();
  }
});

test('"重试": one probe per attempt even on a double click, no flicker, the timer restarts', ONE_PAGE, async () => {
  const s = await site('drop');
  const boot = await open({ app: { origin: s.origin } });
  try {
    const { page, records } = boot;
    await page.locator('body.offline').waitFor();
    await finishTransitions(page);

    // A click 3 s into the pause: one probe, and the pending retry is replaced
    // by a new one 5 s after this failure, not the old one at 5 s.
    await page.clock.runFor(3000);
    await page.click('#retry');
    await until(() => s.probes === 2, 'the probe of the click');
    await fetchesSettled(page, 2);
    await page.clock.runFor(4999);
    await fence(page, s);
    assert.equal(s.probes, 2, 'the earlier retry timer was cancelled');
    await page.clock.runFor(1);
    await until(() => s.probes === 3, 'the retry 5 s after the click');
    await fetchesSettled(page, 4);

    // A failure within 400 ms of the attempt keeps the offline look in place.
    const firstOffline = records.findIndex((r) => r.offline === true);
    assert.ok(firstOffline >= 0);
    assert.deepEqual(records.slice(firstOffline).filter((r) => r.offline === false), [], 'the offline look never went away');

    // Two quick clicks while the site is slow start one probe.
    s.mode = 'hold';
    await page.dblclick('#retry');
    await until(() => s.held.length === 1, 'the held probe');
    await fence(page, s);
    assert.equal(s.probes, 4);
    assert.equal(s.held.length, 1);

    s.mode = 'drop';
    s.drop();
    await fetchesSettled(page, 6);
    assert.equal(await isOffline(page), true);
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('a probe slower than 8 s counts as down', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({ app: { origin: s.origin } });
  try {
    const { page, records } = boot;
    await until(() => s.held.length === 1, 'the held probe');
    await page.clock.runFor(5000);
    // The tile breathes for as long as the probe waits, not only while it eases in.
    const seen = [new Set(), new Set(), new Set()];
    const from = records.length;
    for (let t = 5000; t < 7900; t += 100) {
      await page.clock.runFor(100);
      (await holeRadii(page)).forEach((r, i) => seen[i].add(r.toFixed(3)));
    }
    seen.forEach((values, i) => assert.ok(values.size > 5, `hole ${i} still breathing at 5-8 s (${values.size} radii)`));
    // One after another: when the first hole is at its smallest, the two
    // behind it are still shrinking.
    const frames = [];
    for (const r of records.slice(from).filter((r) => 'hole' in r)) {
      if (r.hole === 0) frames.push([]);
      frames.at(-1)?.push(1 - r.r / HOLE_RADII[r.hole]);  // how far each hole has shrunk
    }
    const full = frames.filter((f) => f.length === 3);
    let deepest = 1;
    for (let f = 1; f < full.length - 1; f++) if (full[f][0] > full[deepest][0]) deepest = f;
    assert.ok(deepest > 1 && deepest < full.length - 2, `a deepest point inside the ${full.length} frames`);
    assert.ok(full[deepest + 1][1] > full[deepest][1], 'the second hole is still shrinking');
    assert.ok(full[deepest + 1][2] > full[deepest][2], 'the third hole is still shrinking');
    await page.clock.runFor(99);
    assert.equal(await isOffline(page), false, 'still waiting just before the patience runs out');
    await page.clock.runFor(1);
    await fetchesSettled(page, 1);
    assert.equal(await isOffline(page), true);
    assert.deepEqual(await offlineLook(page), OFFLINE_LOOK);

    await page.clock.runFor(5000);
    await until(() => s.probes === 2, 'the retry after the timeout');
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('an offline machine stays offline; the "online" event tries at once and hands over', ONE_PAGE, async () => {
  const s = await site('drop');
  const boot = await open({ app: { origin: s.origin, start: '/back' } });
  try {
    const { page, context } = boot;
    await page.locator('body.offline').waitFor();
    await context.setOffline(true);
    await page.clock.runFor(5000);
    await fetchesSettled(page, 2);
    assert.equal(s.probes, 1, 'the retry never left the machine');
    assert.equal(await isOffline(page), true);

    s.mode = 'up';
    await context.setOffline(false);  // fires "online"
    await until(() => s.probes === 2, 'the probe on "online"');
    await fetchesSettled(page, 3);
    await runUntilHandedOver(page, s.origin + '/back', 300, 16);
    assert.deepEqual(s.navigations, ['/back']);
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('a missing or broken app object: no uncaught error, offline look, no navigation', PAGE_PER_CASE, async () => {
  const cases = [
    { name: 'absent' },
    { name: 'null', app: null },
    { name: 'a text', app: 'https://ostrelhq.com' },
    { name: 'an array', app: ['https://ostrelhq.com'] },
    { name: 'no origin', app: { theme: 'dark', start: '/x' } },
    { name: 'origin not text', app: { origin: 42 } },
    { name: 'origin empty', app: { origin: '' } },
    { name: 'origin not a URL', app: { origin: 'ostrelhq.com' } },
    { name: 'origin of another scheme', app: { origin: 'javascript:alert(1)' } },
    { name: 'getters that throw', appScript: 'window.__OSTREL_APP__ = { get origin() { throw new Error("boom") }, get theme() { throw new Error("boom") }, get start() { throw new Error("boom") } };' },
    { name: 'the object itself throws', appScript: 'Object.defineProperty(window, "__OSTREL_APP__", { get() { throw new Error("boom") } });' },
  ];
  for (const c of cases) {
    const boot = await open({ app: c.app, appScript: c.appScript });
    const navigations = [];
    boot.page.on('framenavigated', (frame) => { if (frame === boot.page.mainFrame()) navigations.push(frame.url()); });
    try {
      const { page } = boot;
      await page.locator('body.offline').waitFor();
      assert.deepEqual(await offlineLook(page), OFFLINE_LOOK, c.name);
      await page.clock.runFor(12000);  // two retries
      await page.click('#retry');
      await page.clock.runFor(1000);
      assert.equal(page.url(), boot.bootUrl, c.name);
      assert.deepEqual(navigations, [], c.name);
      assert.equal(await isOffline(page), true, c.name);
      assert.deepEqual(boot.errors.map(String), [], c.name);
    } finally {
      await boot.close();
    }
  }
});
