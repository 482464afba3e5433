// The five plugin scripts: each function posts the right command with the
// right arguments and hands back the native answer; argument mistakes reject
// without posting; without the page API the scripts do nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageApi, stopPageApi, SCRIPT_NAMES, openPage, posted } from '../lib/native_stub.mjs';

let browser, server, page;
before(async () => ({ browser, server, page } = await startPageApi()));
after(() => stopPageApi({ browser, server, page }));

const CHANNEL = Symbol('any channel argument');

test('each function maps to its command and arguments and resolves with the reply', async () => {
  const cases = [
    ['autostart.enable()', 'autostart|enable', {}],
    ['autostart.disable()', 'autostart|disable', {}],
    ['autostart.isEnabled()', 'autostart|is_enabled', {}],
    ['deepLink.getCurrent()', 'deep-link|get_current', {}],
    ['opener.openUrl("https://example.test/a?b=1")', 'opener|open_url', { url: 'https://example.test/a?b=1' }],
    ['opener.openUrl(new URL("https://example.test/a b"))', 'opener|open_url', { url: 'https://example.test/a%20b' }],
    ['opener.openUrl("mailto:a@example.test", "Mail")', 'opener|open_url', { url: 'mailto:a@example.test', openWith: 'Mail' }],
    ['opener.openPath("/tmp/a file.txt")', 'opener|open_path', { path: '/tmp/a file.txt' }],
    ['opener.openPath("/tmp/a.txt", "Editor")', 'opener|open_path', { path: '/tmp/a.txt', openWith: 'Editor' }],
    ['opener.revealItemInDir("/tmp/a.txt")', 'opener|reveal_item_in_dir', { path: '/tmp/a.txt' }],
    ['updater.check()', 'updater|check', {}],
    ['updater.check({ timeout: 30000 })', 'updater|check', { timeout: 30000 }],
    ['updater.download()', 'updater|download', { progress: CHANNEL }],
    ['updater.install()', 'updater|install', {}],
    ['updater.downloadAndInstall(() => {})', 'updater|download_and_install', { progress: CHANNEL }],
    ['windowState.saveWindowState()', 'window-state|save_window_state', { flags: 63 }],
    ['windowState.saveWindowState(n.windowState.StateFlags.SIZE | n.windowState.StateFlags.POSITION)',
      'window-state|save_window_state', { flags: 3 }],
    ['windowState.restoreStateCurrent()', 'window-state|restore_state', { flags: 63 }],
    ['windowState.restoreStateCurrent(0)', 'window-state|restore_state', { flags: 0 }],
    ['windowState.filename()', 'window-state|filename', {}],
  ];
  for (const [i, [call, cmd, args]] of cases.entries()) {
    const reply = { case: i };
    const result = await page.evaluate(([call, cmd, reply]) => {
      __stub.answer(cmd, { ok: reply });
      return new Function('n', `return n.${call}`)(window.__NATIVE__);
    }, [call, cmd, reply]);
    assert.deepEqual(result, reply, `${call} resolves with the reply`);
    const last = (await posted(page)).at(-1);
    assert.equal(last.cmd, cmd, call);
    if (args.progress === CHANNEL) {
      assert.deepEqual(Object.keys(last.args), ['progress'], call);
      assert.ok(Number.isInteger(last.args.progress.$channel), call);
    } else {
      assert.deepEqual(last.args, args, call);
    }
  }
});

test('native rejections reach the caller', async () => {
  const got = await page.evaluate(async () => {
    __stub.answer('opener|open_url', { err: 'Not allowed to open url file:///etc' });
    return __NATIVE__.opener.openUrl('file:///etc').then(() => 'resolved', (e) => e);
  });
  assert.equal(got, 'Not allowed to open url file:///etc');
});

test('download progress reaches the handler in order', async () => {
  const got = await page.evaluate(async () => {
    __stub.answer('updater|download_and_install', { hold: true });
    const got = [];
    const done = __NATIVE__.updater.downloadAndInstall((m) => got.push(m));
    const [m] = __stub.held.splice(0);
    const channel = m.args.progress.$channel;
    __stub.send(channel, 2, { kind: 'finished' });
    __stub.send(channel, 0, { kind: 'started', length: 10 });
    __stub.send(channel, 1, { kind: 'progress', chunk: 10 });
    __stub.reply(m.callback, null);
    await done;
    return got.map((x) => x.kind);
  });
  assert.deepEqual(got, ['started', 'progress', 'finished']);
});

test('onOpenUrl hands each opening\'s URL list to the handler until unlistened', async () => {
  const out = await page.evaluate(async () => {
    const got = [];
    const unlisten = await __NATIVE__.deepLink.onOpenUrl((urls) => got.push(urls));
    __stub.fire('deep-link://new-url', ['ostrel://open?path=/a', 'ostrel://open?path=/b']);
    await new Promise((r) => setTimeout(r, 0));
    await unlisten();
    __stub.fire('deep-link://new-url', ['ostrel://open?path=/c']);
    await new Promise((r) => setTimeout(r, 0));
    const listen = __stub.posted.filter((m) => m.cmd === 'core:event|listen').at(-1);
    return { got, event: listen.args.event, target: listen.args.target };
  });
  assert.deepEqual(out.got, [['ostrel://open?path=/a', 'ostrel://open?path=/b']]);
  assert.equal(out.event, 'deep-link://new-url');
  assert.deepEqual(out.target, { kind: 'Any' });
});

test('argument mistakes reject with a TypeError and post nothing', async () => {
  const calls = [
    'opener.openUrl()', 'opener.openUrl("")', 'opener.openUrl(5)', 'opener.openUrl("https://a.test", 5)',
    'opener.openPath(null)', 'opener.openPath("/a", "")', 'opener.revealItemInDir()',
    'updater.download("x")', 'updater.downloadAndInstall(5)', 'updater.check("x")', 'updater.check([])',
    'windowState.saveWindowState(64)', 'windowState.saveWindowState(-1)',
    'windowState.restoreStateCurrent(1.5)', 'windowState.restoreStateCurrent("1")',
    'deepLink.onOpenUrl()',
  ];
  const before = (await posted(page)).length;
  for (const call of calls) {
    const got = await page.evaluate((call) => new Function('n', `return n.${call}`)(window.__NATIVE__)
      .then(() => 'resolved', (e) => e.constructor.name), call);
    assert.equal(got, 'TypeError', call);
  }
  assert.equal((await posted(page)).length, before);
});

test('plugin scripts do nothing without the page API object', async () => {
  const setups = [
    ['no page API at all', undefined, 'missing'],
    ['a page object without invoke', 'window.__NATIVE__ = {};', []],
  ];
  for (const [name, prelude, expected] of setups) {
    const p = await openPage(browser, server.origin, { prelude, scripts: SCRIPT_NAMES.slice(1) });
    try {
      const state = await p.evaluate(() => ({
        native: window.__NATIVE__ === undefined ? 'missing' : Object.keys(window.__NATIVE__),
        posted: window.__stub.posted.length,
      }));
      assert.deepEqual(state, { native: expected, posted: 0 }, name);
      assert.deepEqual(p.pageErrors, [], name);
    } finally {
      await p.context().close();
    }
  }
});
