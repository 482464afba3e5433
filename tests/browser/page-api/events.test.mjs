// Events: listen/unlisten/once/emit/emitTo through the core:event commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageApi, stopPageApi, openPage, posted } from '../lib/native_stub.mjs';

let browser, server, page;
before(async () => ({ browser, server, page } = await startPageApi({ open: false })));
after(() => stopPageApi({ browser, server, page }));

// Each test gets a fresh page, so the posted messages are its own.
async function fresh() {
  await page?.context().close();
  page = await openPage(browser, server.origin);
  return page;
}

test('listen posts the event, target and handler channel; events reach the handler until unlisten', async () => {
  await fresh();
  const out = await page.evaluate(async () => {
    const got = [];
    const unlisten = await __NATIVE__.listen('update-status', (e) => got.push(e));
    __stub.fire('update-status', { state: 'checking' });
    __stub.fire('executor-status', { state: 'idle' });  // another event: not ours
    __stub.fire('update-status', { state: 'latest' });
    await new Promise((r) => setTimeout(r, 0));
    const beforeUnlisten = got.slice();
    __stub.answer('core:event|unlisten', { hold: true });
    const done = unlisten();
    // Delivery stops at once, while the native side has not yet answered and
    // may still send what it had queued.
    const [held] = __stub.held.splice(0);
    const channel = __stub.posted.find((m) => m.cmd === 'core:event|listen').args.handler.$channel;
    __stub.send(channel, 2, { event: 'update-status', id: 100, payload: { state: 'failed' } });
    await new Promise((r) => setTimeout(r, 0));
    __stub.reply(held.callback, null);
    await done;
    await unlisten();  // a second call does nothing
    await new Promise((r) => setTimeout(r, 0));
    return { beforeUnlisten, after: got };
  });
  assert.equal(out.beforeUnlisten.length, 2);
  assert.deepEqual(out.beforeUnlisten.map((e) => [e.event, e.payload]),
    [['update-status', { state: 'checking' }], ['update-status', { state: 'latest' }]]);
  assert.equal(out.after.length, 2);

  const [listen] = await posted(page, 'core:event|listen');
  assert.deepEqual(Object.keys(listen.args).sort(), ['event', 'handler', 'target']);
  assert.equal(listen.args.event, 'update-status');
  assert.deepEqual(listen.args.target, { kind: 'Any' });
  assert.ok(Number.isInteger(listen.args.handler.$channel));
  assert.equal(out.beforeUnlisten[0].id, 100, 'the handler sees the listener id the native side gave');
  assert.deepEqual((await posted(page, 'core:event|unlisten')).map((m) => m.args),
    [{ event: 'update-status', eventId: 100 }], 'one unlisten, with the listener id');
});

test('listen targets: a label, {kind}, or nothing', async () => {
  await fresh();
  const targets = [
    [undefined, { kind: 'Any' }],
    [{}, { kind: 'Any' }],
    [{ target: 'main' }, { kind: 'Window', label: 'main' }],
    [{ target: { kind: 'Window', label: 'other' } }, { kind: 'Window', label: 'other' }],
    [{ target: { kind: 'Any' } }, { kind: 'Any' }],
  ];
  for (const [options, expected] of targets) {
    await page.evaluate((o) => __NATIVE__.listen('e', () => {}, o ?? undefined), options ?? null);
    const last = (await posted(page, 'core:event|listen')).at(-1);
    assert.deepEqual(last.args.target, expected, JSON.stringify(options));
  }
});

test('emit and emitTo post their arguments and reach matching listeners', async () => {
  await fresh();
  const got = await page.evaluate(async () => {
    const got = [];
    await __NATIVE__.listen('open-page', (e) => got.push(['any', e.payload]));
    await __NATIVE__.listen('open-page', (e) => got.push(['main', e.payload]), { target: 'main' });
    await __NATIVE__.emit('open-page', '/a');
    await __NATIVE__.emitTo('main', 'open-page', { path: '/b' });
    await __NATIVE__.emitTo('elsewhere', 'open-page', '/c');
    await __NATIVE__.emit('open-page');
    await new Promise((r) => setTimeout(r, 0));
    return got;
  });
  assert.deepEqual(got, [
    ['any', '/a'], ['main', '/a'],
    ['any', { path: '/b' }], ['main', { path: '/b' }],
    ['any', null], ['main', null],
  ]);
  assert.deepEqual((await posted(page, 'core:event|emit')).map((m) => m.args),
    [{ event: 'open-page', payload: '/a' }, { event: 'open-page', payload: null }]);
  assert.deepEqual((await posted(page, 'core:event|emit_to')).map((m) => m.args), [
    { target: { kind: 'Window', label: 'main' }, event: 'open-page', payload: { path: '/b' } },
    { target: { kind: 'Window', label: 'elsewhere' }, event: 'open-page', payload: '/c' },
  ]);
});

test('once delivers the first event only and unlistens, even when it comes before the listener id', async () => {
  await fresh();
  const out = await page.evaluate(async () => {
    const got = [];
    await __NATIVE__.once('show-about', (e) => got.push(e.payload));
    __stub.fire('show-about', 1);
    __stub.fire('show-about', 2);
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));

    // The event arrives while the listen call is still unanswered.
    const early = [];
    __stub.answer('core:event|listen', { hold: true });
    const pending = __NATIVE__.once('executor-status', (e) => early.push(e.payload));
    const [held] = __stub.held.splice(0);
    __stub.send(held.args.handler.$channel, 0, { event: 'executor-status', id: 555, payload: 'first' });
    __stub.send(held.args.handler.$channel, 1, { event: 'executor-status', id: 555, payload: 'second' });
    await new Promise((r) => setTimeout(r, 0));
    __stub.reply(held.callback, 555);
    await pending;
    await new Promise((r) => setTimeout(r, 0));
    return { got, early };
  });
  assert.deepEqual(out.got, [1]);
  assert.deepEqual(out.early, ['first']);
  assert.deepEqual((await posted(page, 'core:event|unlisten')).map((m) => m.args),
    [{ event: 'show-about', eventId: 100 }, { event: 'executor-status', eventId: 555 }]);
});

test('bad event names and handlers reject without posting; a refused listen leaves nothing behind', async () => {
  await fresh();
  const out = await page.evaluate(async () => {
    const reason = (p) => p.then(() => 'resolved', (e) => (e instanceof Error ? e.constructor.name : e));
    const results = {
      empty: await reason(__NATIVE__.listen('', () => {})),
      space: await reason(__NATIVE__.emit('a b', 1)),
      dot: await reason(__NATIVE__.emitTo('main', 'a.b', 1)),
      notText: await reason(__NATIVE__.listen(5, () => {})),
      noHandler: await reason(__NATIVE__.listen('ok')),
      onceNoHandler: await reason(__NATIVE__.once('ok')),
      badTarget: await reason(__NATIVE__.listen('ok', () => {}, { target: 7 })),
      badEmitTarget: await reason(__NATIVE__.emitTo({ kind: 'Window' }, 'ok', 1)),
    };
    const postedBefore = __stub.posted.length;
    __stub.answer('core:event|listen', { err: 'not allowed' });
    const got = [];
    results.refused = await reason(__NATIVE__.listen('ok', (e) => got.push(e)));
    const channel = __stub.posted.at(-1).args.handler.$channel;
    __stub.send(channel, 0, { event: 'ok', id: 1, payload: 'stray' });
    await new Promise((r) => setTimeout(r, 0));
    return { results, postedBefore, got };
  });
  assert.deepEqual(out.results, {
    empty: 'TypeError', space: 'TypeError', dot: 'TypeError', notText: 'TypeError',
    noHandler: 'TypeError', onceNoHandler: 'TypeError', badTarget: 'TypeError',
    badEmitTarget: 'TypeError', refused: 'not allowed',
  });
  assert.equal(out.postedBefore, 0);
  assert.deepEqual(out.got, [], 'the refused listener\'s channel is closed');
});

test('event names with ":" and "/" are accepted', async () => {
  await fresh();
  const got = await page.evaluate(async () => {
    const got = [];
    await __NATIVE__.listen('deep-link://new-url', (e) => got.push(e.payload));
    __stub.fire('deep-link://new-url', ['ostrel://open?path=/x']);
    await new Promise((r) => setTimeout(r, 0));
    return got;
  });
  assert.deepEqual(got, [['ostrel://open?path=/x']]);
});
