// Shared helpers for the browser tests: Debian's Chromium driven through
// playwright-core, a tiny local HTTP server to load pages from, and a
// controllable clock.

import { chromium } from 'playwright-core';
import { createServer } from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM_PATH = '/usr/bin/chromium';

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Launches Debian's Chromium on a fresh temporary profile and returns a
// playwright-core Browser. Open pages through `browser.newContext()` /
// `browser.newPage()` as usual; `browser.close()` also removes the profile.
// Extra launch options are merged in; extra `args` are appended to ours.
export async function launchChromium(options = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'ostrel-chromium-'));
  const removeProfile = () => rm(profile, { recursive: true, force: true });
  let persistent;
  try {
    // Playwright only lets us choose the user-data-dir through a persistent
    // launch; its Browser object still serves newContext() like any other.
    persistent = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM_PATH,
      headless: true,
      ...options,
      args: [...CHROMIUM_ARGS, ...(options.args ?? [])],
    });
  } catch (err) {
    await removeProfile();
    throw err;
  }
  const browser = persistent.browser();
  if (!browser) {
    await persistent.close().finally(removeProfile);
    throw new Error('playwright-core gave no Browser for the persistent launch');
  }
  const close = browser.close.bind(browser);
  let closing;
  browser.close = (...a) => (closing ??= close(...a).finally(removeProfile));
  return browser;
}

// Starts an HTTP server on 127.0.0.1 with a random free port.
// `handler` is either a node (req, res) function, or an object mapping paths
// to bodies: a string (served as text/html), or { body, type, status, headers }.
// Unknown paths answer 404. Returns { origin, url(path), close() }.
export async function serve(handler) {
  const listener = typeof handler === 'function' ? handler : routeTable(handler);
  const server = createServer((req, res) => {
    Promise.resolve()
      .then(() => listener(req, res))
      .catch((err) => {
        if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
        res.end(String(err && err.stack || err));
      });
  });
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    url: (path = '/') => origin + path,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}

function routeTable(routes) {
  return (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const entry = Object.prototype.hasOwnProperty.call(routes, path) ? routes[path] : undefined;
    if (entry === undefined) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const e = typeof entry === 'string' ? { body: entry } : entry;
    res.writeHead(e.status ?? 200, {
      'content-type': e.type ?? 'text/html; charset=utf-8',
      'cache-control': 'no-store',
      ...(e.headers ?? {}),
    });
    res.end(e.body ?? '');
  };
}

// A controllable clock: playwright-core's page.clock. Installs it paused at
// `time` (default: a fixed date) before any page script runs, so timers only
// fire when the test advances time with `page.clock.runFor(ms)` or
// `page.clock.fastForward(ms)`. Call before page.goto().
export async function installClock(page, time = new Date('2024-01-01T00:00:00Z')) {
  // Pause a minute past the install time: under load the installed clock may
  // already have run on, and pausing in its past is refused.
  await page.clock.install({ time });
  await page.clock.pauseAt(new Date(time.getTime() + 60_000));
  return page.clock;
}

// Closes a browser context, first bringing each of its pages to rest on
// about:blank. Chromium does not finish disposing of a context while one of its
// pages is between starting a navigation and committing it (a page that
// replaces itself just as a test ends or fails): the close would then hang
// until the test times out, hiding the test's own error. A navigation to
// about:blank cancels such a navigation or is interrupted by its commit; once
// one of them has loaded, nothing is in flight any more.
export async function closeContext(context) {
  await Promise.all(context.pages().map(async (page) => {
    for (let attempt = 0; attempt < 3 && !page.isClosed(); attempt++) {
      try {
        await page.goto('about:blank', { timeout: 5000 });
        return;
      } catch {
        // Interrupted by the navigation that was in flight: go again.
      }
    }
  }));
  await context.close();
}

// Runs `fn(page, browser)` on a fresh page of a fresh context and closes the
// context afterwards, whatever happens.
export async function withPage(browser, fn, contextOptions = {}) {
  const context = await browser.newContext(contextOptions);
  try {
    const page = await context.newPage();
    return await fn(page, context);
  } finally {
    await closeContext(context);
  }
}
