// invoke(): the posted message, replies matched to their callers, rejections,
// and the mistakes that must fail without posting anything.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageApi, stopPageApi, posted } from '../lib/native_stub.mjs';

let browser, server, page;
before(async () => ({ browser, server, page } = await startPageApi()));
after(() => stopPageApi({ browser, server, page }));

test('a reply to the callback id resolves with its value, one to the error id rejects with it', async () => {
  const out = await page.evaluate(async () => {
    __stub.answer('this_device', { ok: { id: 'd-1', n: [1, 2] } });
    __stub.answer('connect_this_machine', { err: { step: 'install', detail: 'exit 1' } });
    const ok = await __NATIVE__.invoke('this_device', { teamId: 't' });
    const err = await __NATIVE__.invoke('connect_this_machine').then(
      () => 'resolved', (e) => e);
    return { ok, err };
  });
  assert.deepEqual(out.ok, { id: 'd-1', n: [1, 2] });
  assert.deepEqual(out.err, { step: 'install', detail: 'exit 1' });

  const [device, connect] = [
    ...(await posted(page, 'this_device')), ...(await posted(page, 'connect_this_machine'))];
  assert.deepEqual(Object.keys(device).sort(), ['args', 'callback', 'cmd', 'error']);
  assert.deepEqual(device.args, { teamId: 't' });
  assert.deepEqual(connect.args, {}, 'missing args are sent as an empty object');
  const ids = [device.callback, device.error, connect.callback, connect.error];
  assert.equal(new Set(ids).size, 4, 'callback and error ids are never shared');
  for (const id of ids) assert.ok(Number.isInteger(id) && id > 0);
});

test('concurrent invokes settle with their own replies whatever order the replies come in', async () => {
  const out = await page.evaluate(async () => {
    __stub.answer('slow', { hold: true });
    const calls = [0, 1, 2, 3].map((i) => __NATIVE__.invoke('slow', { i }).then(
      (v) => ['ok', v], (e) => ['err', e]));
    const held = __stub.held.splice(0);
    // Answer out of order, one of them with a rejection.
    __stub.reply(held[2].callback, 'two');
    __stub.reply(held[0].error, 'zero failed');
    __stub.reply(held[3].callback, 'three');
    __stub.reply(held[1].callback, 'one');
    return { args: held.map((m) => m.args.i), results: await Promise.all(calls) };
  });
  assert.deepEqual(out.args, [0, 1, 2, 3]);
  assert.deepEqual(out.results, [['err', 'zero failed'], ['ok', 'one'], ['ok', 'two'], ['ok', 'three']]);
});

test('after one reply the other id of the pair and repeated replies are dropped', async () => {
  const out = await page.evaluate(async () => {
    __stub.answer('once', { hold: true });
    const settled = [];
    const call = __NATIVE__.invoke('once').then((v) => settled.push(['ok', v]), (e) => settled.push(['err', e]));
    const [m] = __stub.held.splice(0);
    __stub.reply(m.callback, 1);
    __stub.reply(m.error, 2);
    __stub.reply(m.callback, 3);
    __stub.reply(987654, 'nobody');
    await call;
    await new Promise((r) => setTimeout(r, 0));  // let the later replies run
    return settled;
  });
  assert.deepEqual(out, [['ok', 1]]);
  assert.deepEqual(page.pageErrors, []);
});

test('bad calls reject without posting anything', async () => {
  const cases = [
    ['no command', '__NATIVE__.invoke()', TypeError],
    ['empty command', '__NATIVE__.invoke("")', TypeError],
    ['array args', '__NATIVE__.invoke("x", [1])', TypeError],
    ['string args', '__NATIVE__.invoke("x", "a")', TypeError],
    ['null args', '__NATIVE__.invoke("x", null)', TypeError],
    ['bad options', '__NATIVE__.invoke("x", {}, 5)', TypeError],
    ['bad signal', '__NATIVE__.invoke("x", {}, { signal: 1 })', TypeError],
    ['unserializable args', '(() => { const a = {}; a.a = a; return __NATIVE__.invoke("x", a); })()', TypeError],
    ['big integer', '__NATIVE__.invoke("x", { n: 1n })', TypeError],
  ];
  const before = (await posted(page)).length;
  for (const [name, expr] of cases) {
    const got = await page.evaluate(
      (e) => eval(e).then(() => 'resolved', (err) => err.constructor.name), expr);
    assert.equal(got, 'TypeError', name);
  }
  assert.equal((await posted(page)).length, before);
});

test('an abort signal rejects at once and the late reply is dropped', async () => {
  const out = await page.evaluate(async () => {
    __stub.answer('long', { hold: true });
    const ctl = new AbortController();
    const call = __NATIVE__.invoke('long', {}, { signal: ctl.signal }).then(() => 'resolved', (e) => e.name);
    ctl.abort();
    const result = await call;
    const [m] = __stub.held.splice(0);
    __stub.reply(m.callback, 'late');
    await new Promise((r) => setTimeout(r, 0));
    const pre = await __NATIVE__.invoke('long', {}, { signal: AbortSignal.abort() }).then(() => 'resolved', (e) => e.name);
    return { result, pre, heldAfterPreAborted: __stub.held.length };
  });
  assert.equal(out.result, 'AbortError');
  assert.equal(out.pre, 'AbortError');
  assert.equal(out.heldAfterPreAborted, 0, 'an already aborted call posts nothing');
  assert.deepEqual(page.pageErrors, []);
});

test('without the native bridge, or when posting throws, invoke rejects', async () => {
  const out = await page.evaluate(async () => {
    const post = window.__NATIVE_POST__;
    try {
      window.__NATIVE_POST__ = undefined;
      const missing = await __NATIVE__.invoke('x').then(() => 'resolved', (e) => e.message);
      window.__NATIVE_POST__ = () => { throw new Error('bridge down'); };
      const thrown = await __NATIVE__.invoke('x').then(() => 'resolved', (e) => e.message);
      return { missing, thrown };
    } finally {
      window.__NATIVE_POST__ = post;
    }
  });
  assert.match(out.missing, /native bridge/);
  assert.equal(out.thrown, 'bridge down');
});
