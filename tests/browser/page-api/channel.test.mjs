// Channel: serialization as an argument, delivery in index order whatever the
// arrival order, holding messages until a handler is set, and closing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageApi, stopPageApi } from '../lib/native_stub.mjs';

let browser, server, page;
before(async () => ({ browser, server, page } = await startPageApi()));
after(() => stopPageApi({ browser, server, page }));

// In the page, `await new Promise((r) => setTimeout(r, 0))` lets the messages
// the stand-in has queued so far run first.

test('a channel argument is posted as {"$channel": id}, and its messages reach onmessage in index order', async () => {
  const out = await page.evaluate(async () => {
    const got = [];
    const channel = new __NATIVE__.Channel();
    channel.onmessage = (m) => got.push(m);
    await __NATIVE__.invoke('connect_this_machine', { teamId: 't', progress: channel });
    const msg = __stub.posted.at(-1);
    // Out of order, with a gap that is filled last.
    for (const i of [3, 1, 0, 5, 2, 4]) __stub.send(channel.id, i, { kind: 'step', id: `s${i}` });
    await new Promise((r) => setTimeout(r, 0));
    return { args: msg.args, id: channel.id, got: got.map((m) => m.id) };
  });
  assert.deepEqual(out.args, { teamId: 't', progress: { $channel: out.id } });
  assert.deepEqual(out.got, ['s0', 's1', 's2', 's3', 's4', 's5']);
});

test('nothing is delivered past a missing index', async () => {
  const got = await page.evaluate(async () => {
    const got = [];
    const channel = new __NATIVE__.Channel((m) => got.push(m));
    for (const i of [1, 2, 3]) __stub.send(channel.id, i, i);
    await new Promise((r) => setTimeout(r, 0));
    const before = got.slice();
    __stub.send(channel.id, 0, 0);
    await new Promise((r) => setTimeout(r, 0));
    return { before, after: got };
  });
  assert.deepEqual(got.before, []);
  assert.deepEqual(got.after, [0, 1, 2, 3]);
});

test('messages wait for a handler; duplicates, bad indexes and unknown channels are dropped', async () => {
  const out = await page.evaluate(async () => {
    const got = [];
    const channel = new __NATIVE__.Channel();
    for (const [i, m] of [[0, 'a'], [1, 'b'], [1, 'b again'], [0, 'a again'], [-1, 'neg'], [1.5, 'frac'], ['2', 'text']]) {
      __stub.send(channel.id, i, m);
    }
    __stub.send(424242, 0, 'nobody');
    await new Promise((r) => setTimeout(r, 0));
    channel.onmessage = (m) => got.push(m);
    __stub.send(channel.id, 2, 'c');
    await new Promise((r) => setTimeout(r, 0));
    return got;
  });
  assert.deepEqual(out, ['a', 'b', 'c']);
  assert.deepEqual(page.pageErrors, []);
});

test('a throwing handler is reported but does not stop later messages', async () => {
  const errorsBefore = page.pageErrors.length;
  const got = await page.evaluate(async () => {
    const got = [];
    const channel = new __NATIVE__.Channel((m) => {
      got.push(m);
      if (m === 1) throw new Error('handler failed on 1');
    });
    for (const i of [0, 1, 2]) __stub.send(channel.id, i, i);
    await new Promise((r) => setTimeout(r, 0));
    return got;
  });
  assert.deepEqual(got, [0, 1, 2]);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  const reported = page.pageErrors.slice(errorsBefore).map((e) => e.message);
  assert.deepEqual(reported, ['handler failed on 1']);
});

test('after close() no message is delivered; onmessage only takes a function or null', async () => {
  const out = await page.evaluate(async () => {
    const got = [];
    const channel = new __NATIVE__.Channel((m) => got.push(m));
    __stub.send(channel.id, 0, 'before');
    await new Promise((r) => setTimeout(r, 0));
    channel.close();
    __stub.send(channel.id, 1, 'after');
    await new Promise((r) => setTimeout(r, 0));
    let badHandler;
    try { channel.onmessage = 'x'; } catch (e) { badHandler = e.constructor.name; }
    const other = new __NATIVE__.Channel();
    return { got, badHandler, distinct: other.id !== channel.id, json: JSON.stringify(other) };
  });
  assert.deepEqual(out.got, ['before']);
  assert.equal(out.badHandler, 'TypeError');
  assert.ok(out.distinct);
  assert.match(out.json, /^\{"\$channel":\d+\}$/);
});
