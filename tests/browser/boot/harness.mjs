// Helpers for the boot page tests: the page served from one loopback server,
// the "site" it probes on another whose answers the test controls, and a page
// opened with the app object injected and a paused clock.

import { readFile } from 'node:fs/promises';
import { before, after } from 'node:test';
import { launchChromium, serve, closeContext } from '../lib/chromium.mjs';

export const BOOT_PAGE = new URL('../../../shell/index.html', import.meta.url);
export const HOLE_RADII = [34, 56, 92];

// Time limits of the boot tests. They only stop a test that hangs: what a test
// checks is decided on the page clock, not by how long the machine took. Idle,
// a test takes a few seconds; with eight or ten suites running at once on the
// machine it takes six to eight times as long, mostly in starting fresh
// contexts and in running frames.
export const ONE_PAGE = { timeout: 120_000 };
export const PAGE_PER_CASE = { timeout: 240_000 };  // a fresh page for each of many cases

// The light and dark canvas colours as getComputedStyle reports them.
export const LIGHT_CANVAS = 'rgb(247, 248, 250)';
export const DARK_CANVAS = 'rgb(20, 21, 23)';

// Serves shell/index.html (read now, so a test sees the file as it is) at /index.html.
export async function serveBootPage() {
  const html = await readFile(BOOT_PAGE, 'utf8');
  return serve({ '/index.html': html });
}

// The site the boot page probes. `mode` decides how probes are answered:
//   'up'    200 at once
//   'error' 500 at once (pages too)
//   'hold'  no answer until release() or drop()
//   'drop'  the connection is closed without an answer (a network error)
// With `holdPages` set, page loads (the hand-over) get no answer either until
// releasePages(): a site that is slow to serve its page. With `cacheFor` set
// (seconds), answers may be kept and reused that long; otherwise none may be.
// Probes are the page's fetches (Sec-Fetch-Dest "empty"); the hand-over is a
// navigation. Nothing keeps connections alive, so the browser never retries a
// request on a reused socket and every probe is counted once.
export async function serveSite(mode = 'up') {
  const site = {
    mode,
    probes: 0,
    navigations: [],
    fences: 0,
    held: [],
    holdPages: false,
    heldPages: [],
    cacheFor: 0,
    release(status = 200) {
      for (const res of site.held.splice(0)) answer(res, status);
    },
    releasePages(status = 200) {
      for (const res of site.heldPages.splice(0)) answer(res, status);
    },
    drop() {
      for (const res of [...site.held.splice(0), ...site.heldPages.splice(0)]) res.socket.destroy();
    },
  };
  const answer = (res, status) => {
    const cache = site.cacheFor > 0 ? `max-age=${site.cacheFor}` : 'no-store';
    res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', 'cache-control': cache, connection: 'close' });
    res.end(`<!doctype html><title>site</title><p>site page, status ${status}</p>`);
  };
  const server = await serve((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/__fence') {
      site.fences += 1;
      answer(res, 204);
      return;
    }
    const dest = req.headers['sec-fetch-dest'];
    if (dest === 'document') site.navigations.push(req.url);
    else if (dest === 'empty' && path === '/') site.probes += 1;
    else {
      answer(res, 404);  // the site page's favicon and the like
      return;
    }
    if (site.mode === 'drop') res.socket.destroy();
    else if (site.holdPages && dest === 'document') site.heldPages.push(res);
    else if (site.mode === 'hold' && dest === 'empty') site.held.push(res);
    else answer(res, site.mode === 'error' ? 500 : 200);
  });
  site.origin = server.origin;
  site.close = () => { site.drop(); return server.close(); };
  return site;
}

// The script the app evaluates in the boot page when the main window refused
// the page's navigation, read from the app's own source so that the two
// cannot drift apart.
export async function handOverRefusedScript() {
  const header = await readFile(new URL('../../../src/links/links.hpp', import.meta.url), 'utf8');
  const m = /kHandOverRefusedScript\s*=\s*("(?:[^"\\]|\\.)*")/.exec(header);
  if (!m) throw new Error('kHandOverRefusedScript not found in src/links/links.hpp');
  return JSON.parse(m[1]);
}

// Plays the app's navigation handler for the page's navigations to URLs for
// which `refuse(url)` holds: the navigation is cancelled before it reaches the
// network (the boot page stays, as it does when the webview is told to deny a
// navigation) and then the app's script is evaluated in the page. Answers the
// list of refused URLs, which grows as navigations are refused.
export async function refuseNavigations(page, refuse) {
  const script = await handOverRefusedScript();
  const refused = [];
  await page.route((url) => refuse(url.href), async (route) => {
    if (!route.request().isNavigationRequest()) return route.fallback();
    refused.push(route.request().url());
    await route.abort('aborted');
    await page.evaluate(script);
  });
  return refused;
}

// An origin where nothing listens: the port of a server that was just closed.
export async function closedOrigin() {
  const server = await serve(() => {});
  await server.close();
  return server.origin;
}

// Waits, in real time, for something the network brings (a request reaching a
// server, a response reaching the page). Not a sleep: it returns as soon as
// `check` holds.
export async function until(check, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// Makes sure every request the page started before this call has reached the
// site: the page fetches a marker after them and we wait for it to arrive.
export async function fence(page, site) {
  const before = site.fences;
  await page.evaluate((origin) => { fetch(origin + '/__fence', { mode: 'no-cors', cache: 'no-store' }); }, site.origin);
  await until(() => site.fences > before, 'the fence request');
}

// Installs the page clock and pauses it before anything loads. The installed
// clock ticks in real time until paused, so pausing at the very time it was
// installed at can already lie in the past on a busy machine; pausing a minute
// later is safe and, with no page loaded yet, fires nothing.
async function pauseClock(page) {
  const start = Date.UTC(2024, 0, 1);
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 60000);
}

// Per page opened by openBoot: how many of its fetches have settled so far.
const fetchCounts = new WeakMap();

// Registers the hooks a boot-page test file needs: one Chromium and one boot
// page server for the file, and sites that are closed when the file ends.
// `open(options)` is `openBoot` on them; `site(mode)` is `serveSite`.
export function useBootPage() {
  let browser;
  let bootServer;
  const cleanups = [];
  before(async () => {
    browser = await launchChromium();
    bootServer = await serveBootPage();
  });
  after(async () => {
    for (const cleanup of cleanups) await cleanup();
    await browser?.close();
    await bootServer?.close();
  });
  return {
    open: (options) => openBoot(browser, bootServer, options),
    async site(mode) {
      const s = await serveSite(mode);
      cleanups.push(() => s.close());
      return s;
    },
  };
}

// Opens the boot page in a fresh context.
//   app:        the value of window.__OSTREL_APP__ (undefined: not defined at all)
//   appScript:  instead of `app`, script text that defines it (for broken objects)
//   query:      the boot page's own query, e.g. '?start=%2Fx'
//   context:    options of browser.newContext (colorScheme, reducedMotion, viewport)
//   scripts:    more init scripts (text), run after the app object is defined
// With the clock paused at load, no timer or animation frame runs until the
// test advances it. Returns { page, context, errors, records, bootUrl, close }:
// `errors` collects uncaught page errors; `records` the attribute changes the
// boot page makes to its holes ({hole, r}), its body class ({offline}) and its
// tile ({transform}), in order. Every fetch of the page is counted here once it
// settles (see fetchesSettled).
export async function openBoot(browser, bootServer, { app, appScript, query = '', context: contextOptions = {}, scripts = [] } = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  const errors = [];
  const records = [];
  page.on('pageerror', (err) => errors.push(err));
  await pauseClock(page);
  await page.exposeFunction('__bootRecord', (batch) => { records.push(...batch); });
  // Counted out here rather than in the page: a fetch whose answer makes the
  // page hand over at once takes its document, and a count kept there, with it.
  let settledFetches = 0;
  fetchCounts.set(page, () => settledFetches);
  await page.exposeFunction('__fetchSettled', () => { settledFetches += 1; });
  await page.addInitScript(() => {
    const realFetch = window.fetch;
    window.fetch = function (...args) {
      const settled = () => { window.__fetchSettled(); };
      return realFetch.apply(this, args).then((v) => { settled(); return v; }, (e) => { settled(); throw e; });
    };
    // One report per batch of changes (an animation frame's worth): a report
    // is a round trip to the test, and one per attribute made the breathing
    // tile cost the machine several times what the page itself does.
    new MutationObserver((mutations) => {
      if (!document.getElementById('boot-holes')) return;
      const batch = [];
      for (const m of mutations) {
        const el = m.target;
        if (m.attributeName === 'r' && el.closest('#boot-holes')) {
          const hole = [...el.parentNode.querySelectorAll('circle')].indexOf(el);
          batch.push({ hole, r: Number(el.getAttribute('r')) });
        } else if (m.attributeName === 'class' && el === document.body) {
          batch.push({ offline: el.classList.contains('offline') });
        } else if (m.attributeName === 'style' && el.id === 'tile') {
          batch.push({ transform: el.style.transform });
        }
      }
      if (batch.length) window.__bootRecord(batch);
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['r', 'class', 'style'] });
  });
  if (appScript !== undefined) await page.addInitScript(appScript);
  else if (app !== undefined) await page.addInitScript((value) => { window.__OSTREL_APP__ = value; }, app);
  for (const script of scripts) await page.addInitScript(script);
  const bootUrl = bootServer.url('/index.html' + query);
  await page.goto(bootUrl);
  return { page, context, errors, records, bootUrl, close: () => closeContext(context) };
}

// Waits until `count` fetches of a page opened by openBoot have settled
// (answered or failed), counting from its opening, across reloads and
// hand-overs. The pass-through wrapper installed by openBoot reports a fetch
// from within the microtask checkpoint in which the page's own handler runs;
// whatever the test sends the page next is handled only after that checkpoint,
// so once the count shows, the page has reacted and the clock can be run
// without racing the network.
export function fetchesSettled(page, count = 1) {
  const settled = fetchCounts.get(page);
  if (!settled) throw new Error('fetchesSettled needs a page opened by openBoot');
  return until(() => settled() >= count, `${count} settled fetch(es) at the page`);
}

// Advances the page's clock in small steps until the page has left the boot
// page for `url`. Fails if that takes more than `withinMs` of page time.
export async function runUntilHandedOver(page, url, withinMs = 5000, stepMs = 50) {
  let clockError = null;
  for (let spent = 0; spent <= withinMs && page.url() !== url; spent += stepMs) {
    try {
      await page.clock.runFor(stepMs);
    } catch (err) {
      // The page may be navigating away while its clock runs; whether it got
      // where it should is decided below.
      clockError = err;
    }
  }
  try {
    await page.waitForURL(url, { timeout: 5000 });
  } catch (err) {
    if (clockError) err.message += `\n(the page clock failed before: ${clockError.message})`;
    throw err;
  }
}

// The current radii of the three holes.
export function holeRadii(page) {
  return page.evaluate(() => [...document.querySelectorAll('#boot-holes circle')].map((c) => Number(c.getAttribute('r'))));
}

// The tile's turn as [rotateX, rotateY] in degrees (0, 0 when never set).
export async function tileTilt(page) {
  const transform = await page.evaluate(() => document.getElementById('tile').style.transform);
  const m = /rotateX\((-?[\d.e-]+)deg\) rotateY\((-?[\d.e-]+)deg\)/.exec(transform);
  return m ? [Number(m[1]), Number(m[2])] : [0, 0];
}

// Finishes running CSS transitions at once (their timeline is not the page clock).
export function finishTransitions(page) {
  return page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
}
