// Installing the scripts: injecting them twice changes nothing, the page API
// object cannot be replaced by the page, and the scripts stay within ES2020
// without evaluating text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { parse } from 'acorn';
import { startPageApi, stopPageApi, SCRIPT_NAMES, openPage, posted, scriptText } from '../lib/native_stub.mjs';

const FIXTURE = '<div id="bar" data-drag-region="deep" data-test><span id="inner" data-test>title</span></div>';

let browser, server;
before(async () => ({ browser, server } = await startPageApi({ fixture: FIXTURE, open: false })));
after(() => stopPageApi({ browser, server }));

// What a page sees of the installed scripts, and what one press and one call do.
async function observe(page) {
  const shape = await page.evaluate(() => {
    const n = window.__NATIVE__;
    return Object.fromEntries(Object.keys(n).map((k) => [k, typeof n[k] === 'object' ? Object.keys(n[k]) : typeof n[k]]));
  });
  const before = (await posted(page)).length;
  await page.locator('#inner').click();
  const reply = await page.evaluate(async () => {
    __stub.answer('set_theme', { ok: 'themed' });
    return __NATIVE__.invoke('set_theme', { theme: 'dark' });
  });
  const cmds = (await posted(page)).slice(before).map((m) => m.cmd);
  return { shape, cmds, reply };
}

test('scripts injected twice behave exactly as injected once', async () => {
  const once = await openPage(browser, server.origin);
  const twice = await openPage(browser, server.origin, { times: 2 });
  try {
    const a = await observe(once);
    const b = await observe(twice);
    assert.deepEqual(b, a);
    assert.deepEqual(a.cmds, ['core:window|start_dragging', 'set_theme'], 'one drag per press, one post per call');
    assert.equal(a.reply, 'themed');
    assert.deepEqual(Object.keys(a.shape),
      ['invoke', 'Channel', 'listen', 'once', 'emit', 'emitTo', '__reply', '__channel',
        'autostart', 'deepLink', 'opener', 'updater', 'windowState']);
    assert.deepEqual(twice.pageErrors, []);
  } finally {
    await once.context().close();
    await twice.context().close();
  }
});

test('a later injection keeps the installed object, its pending calls and channels', async () => {
  const page = await openPage(browser, server.origin);
  try {
    await page.evaluate(() => {
      __stub.answer('slow', { hold: true });
      const t = (window.__t = { first: window.__NATIVE__, got: [], result: null });
      const channel = new __NATIVE__.Channel((m) => t.got.push(m));
      t.channelId = channel.id;
      __NATIVE__.invoke('slow', { progress: channel }).then((v) => { t.result = v; });
    });
    for (const name of SCRIPT_NAMES) await page.addScriptTag({ content: scriptText(name) });
    const out = await page.evaluate(async () => {
      const t = window.__t;
      const same = window.__NATIVE__ === t.first;
      window.__NATIVE__ = { replaced: true };
      const stillSame = window.__NATIVE__ === t.first;
      const [m] = __stub.held.splice(0);
      __stub.send(t.channelId, 0, 'progress');
      __stub.reply(m.callback, 'done');
      await new Promise((r) => setTimeout(r, 0));
      return { same, stillSame, result: t.result, got: t.got, fresh: new __NATIVE__.Channel().id !== t.channelId };
    });
    assert.deepEqual(out, { same: true, stillSame: true, result: 'done', got: ['progress'], fresh: true });
    assert.equal((await posted(page, 'slow')).length, 1);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await page.context().close();
  }
});

test('the scripts parse as ES2020 scripts and never evaluate text', () => {
  const forbidden = new Set(['eval', 'Function']);
  for (const name of SCRIPT_NAMES) {
    const ast = parse(scriptText(name), { ecmaVersion: 2020, sourceType: 'script' });
    const found = [];
    (function walk(node) {
      if (!node || typeof node.type !== 'string') return;
      if (node.type === 'Identifier' && forbidden.has(node.name)) found.push(node.name);
      for (const value of Object.values(node)) {
        if (Array.isArray(value)) value.forEach(walk);
        else if (value && typeof value === 'object') walk(value);
      }
    })(ast);
    assert.deepEqual(found, [], name);
  }
});
