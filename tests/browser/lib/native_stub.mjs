// A stand-in for the native side of the page <-> native protocol
// (framework/js/PROTOCOL.md), and helpers to open a page with the global page
// scripts injected the way the runtime injects them: before the page's own
// scripts, in order.

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { launchChromium, serve } from './chromium.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

export const SCRIPT_NAMES = ['api', 'autostart', 'deep_link', 'opener', 'updater', 'window_state'];

export function scriptText(name) {
  return readFileSync(join(root, 'framework', 'js', `${name}.js`), 'utf8');
}

// Runs in the page, before the page scripts. Defines window.__NATIVE_POST__ and
// window.__stub, through which tests steer the answers:
//   posted            every message posted, parsed, in order
//   answer(cmd, how)  how a command is answered from now on: { ok: value },
//                     { err: value } or { hold: true } (kept in `held` until
//                     the test answers with reply()); unlisted commands
//                     answer { ok: null }
//   reply(id, value)  sends __reply(id, value)
//   send(channelId, index, message)   sends one channel message
//   fire(event, payload, label?)      emits an event the way the native side
//                     does: to every listener whose target is Any, or the
//                     window `label` when given
// The core:event commands are answered like the native side answers them:
// listen hands out listener ids and unlisten forgets them; emit and emit_to
// (to this page's window "main") reach the page's own listeners.
// Replies and channel messages arrive in later tasks, as evaluated script
// text would.
export function installNativeStub() {
  const WINDOW = 'main';
  const posted = [];
  const answers = new Map();
  const held = [];
  const listeners = new Map();  // listener id -> { event, target, channel, next }
  let nextListener = 100;

  const later = (fn) => setTimeout(fn, 0);
  const native = () => window.__NATIVE__;

  function send(channelId, index, message) {
    later(() => native().__channel(channelId, index, message));
  }
  function reply(id, value) {
    later(() => native().__reply(id, value));
  }
  function fire(event, payload, label) {
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      if (label !== undefined && l.target.kind === 'Window' && l.target.label !== label) continue;
      send(l.channel, l.next++, { event, id, payload });
    }
  }

  function core(msg) {
    const a = msg.args;
    switch (msg.cmd) {
      case 'core:event|listen': {
        const id = nextListener++;
        listeners.set(id, { event: a.event, target: a.target, channel: a.handler.$channel, next: 0 });
        return { ok: id };
      }
      case 'core:event|unlisten':
        return listeners.delete(a.eventId) ? { ok: null } : { err: 'unknown listener' };
      case 'core:event|emit':
        fire(a.event, a.payload);
        return { ok: null };
      case 'core:event|emit_to':
        if (a.target.kind === 'Any' || a.target.label === WINDOW) fire(a.event, a.payload, WINDOW);
        return { ok: null };
      default:
        return null;
    }
  }

  window.__NATIVE_POST__ = (text) => {
    const msg = JSON.parse(text);
    posted.push(msg);
    const how = answers.get(msg.cmd) ?? core(msg) ?? { ok: null };
    if (how.hold) held.push(msg);
    else if ('err' in how) reply(msg.error, how.err);
    else reply(msg.callback, how.ok);
  };

  window.__stub = {
    posted,
    held,
    listeners,
    answer: (cmd, how) => answers.set(cmd, how),
    reply,
    send,
    fire,
  };
}

// The page the tests load: plain HTML from the local server.
export const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>page api</title>
<style>
  body { margin: 0; font: 14px sans-serif; }
  div, span, button { display: block; box-sizing: border-box; }
  [data-test] { min-height: 40px; padding: 8px; margin: 4px; border: 1px solid #999; }
</style></head>
<body><main id="content"></main></body></html>`;

// Opens a fresh context and page on `origin` + "/", with the stand-in (unless
// `stub` is false) and the named scripts injected before the page's own, each
// `times` times; `prelude`, a script text, runs before all of them. Returns
// the page, whose uncaught errors collect in page.pageErrors; close it with
// page.context().close().
export async function openPage(browser, origin,
  { stub = true, scripts = SCRIPT_NAMES, times = 1, prelude } = {}) {
  const context = await browser.newContext();
  try {
    if (prelude !== undefined) await context.addInitScript({ content: prelude });
    if (stub) await context.addInitScript(installNativeStub);
    for (let i = 0; i < times; i++) {
      for (const name of scripts) await context.addInitScript({ content: scriptText(name) });
    }
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err));
    page.pageErrors = errors;
    await page.goto(origin + '/');
    return page;
  } catch (err) {
    await context.close();
    throw err;
  }
}

// The messages posted so far, optionally only those of one command.
export async function posted(page, cmd) {
  const all = await page.evaluate(() => window.__stub.posted);
  return cmd === undefined ? all : all.filter((m) => m.cmd === cmd);
}

// What every page-API test file starts with: one Chromium, a local server of
// PAGE (with `fixture` as its content, if given) and, unless `open` is false,
// one page opened on it. stopPageApi closes what startPageApi gave, the
// page that is current when it runs included.
export async function startPageApi({ fixture, open = true } = {}) {
  const browser = await launchChromium();
  const server = await serve({ '/': fixture ? PAGE.replace('<main id="content"></main>', fixture) : PAGE });
  const page = open ? await openPage(browser, server.origin) : undefined;
  return { browser, server, page };
}

export async function stopPageApi({ browser, server, page }) {
  await page?.context().close();
  await server?.close();
  await browser?.close();
}
