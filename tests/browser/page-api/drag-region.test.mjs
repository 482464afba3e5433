// The drag region: which presses start a window drag, and the double click
// that toggles maximize. Real mouse input through Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageApi, stopPageApi, posted } from '../lib/native_stub.mjs';

// Every box has 8px padding, so a press near its top-left corner lands on the
// box itself and a press in the middle of a leaf lands on the leaf.
const FIXTURE = `
<div id="deep" data-drag-region="deep" data-test>deep
  <span id="deep-child" data-test>child <span id="deep-grandchild" data-test>grandchild</span></span>
  <button id="deep-button" data-test>a button</button>
  <div id="no-drag" data-drag-region="false" data-test>no drag
    <span id="no-drag-child" data-test>inside no drag</span>
    <div id="deep-again" data-drag-region="deep" data-test>deep again
      <span id="deep-again-child" data-test>inside deep again</span>
    </div>
  </div>
  <div id="plain-in-deep" data-drag-region data-test>plain inside deep
    <span id="plain-in-deep-child" data-test>its child</span>
  </div>
</div>
<div id="plain" data-drag-region data-test>plain
  <span id="plain-child" data-test>plain's child</span>
</div>
<div id="plain-true" data-drag-region="true" data-test>plain, value true
  <span id="plain-true-child" data-test>its child</span>
</div>
<div id="unmarked" data-test>unmarked <span id="unmarked-child" data-test>child</span></div>`;

const DRAG = 'core:window|start_dragging';
const MAXIMIZE = 'core:window|internal_toggle_maximize';

let browser, server, page;
before(async () => ({ browser, server, page } = await startPageApi({ fixture: FIXTURE })));
after(() => stopPageApi({ browser, server, page }));

// Presses on the element (its own padding when `own`, else its middle) and
// returns the window commands that the press posted.
async function press(id, { own = false, button = 'left', double = false } = {}) {
  const box = await page.locator(`#${id}`).boundingBox();
  const x = own ? box.x + 3 : box.x + box.width / 2;
  const y = own ? box.y + 3 : box.y + box.height / 2;
  const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.id, [x, y]);
  assert.equal(hit, id, `the press lands on #${id}`);
  const before = (await posted(page)).length;
  if (double) {
    await page.mouse.dblclick(x, y, { button });
  } else {
    await page.mouse.move(x, y);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
  }
  return (await posted(page)).slice(before).map((m) => {
    assert.deepEqual(m.args, {});
    return m.cmd;
  });
}

test('a primary press drags only where the nearest marked element allows it', async () => {
  const cases = [
    // [element, press on its own padding, expected]
    ['deep', true, [DRAG]],
    ['deep-child', true, [DRAG]],
    ['deep-grandchild', false, [DRAG]],
    ['deep-button', false, [DRAG]],
    ['no-drag', true, []],
    ['no-drag-child', false, []],
    ['deep-again', true, [DRAG]],
    ['deep-again-child', false, [DRAG]],
    ['plain-in-deep', true, [DRAG]],
    ['plain-in-deep-child', false, [DRAG]],
    ['plain', true, [DRAG]],
    ['plain-child', false, []],
    ['plain-true', true, [DRAG]],
    ['plain-true-child', false, []],
    ['unmarked', true, []],
    ['unmarked-child', false, []],
  ];
  for (const [id, own, expected] of cases) {
    assert.deepEqual(await press(id, { own }), expected, id);
  }
});

test('other buttons never drag', async () => {
  for (const button of ['right', 'middle']) {
    for (const id of ['deep', 'deep-grandchild', 'plain']) {
      assert.deepEqual(await press(id, { own: id !== 'deep-grandchild', button }), [], `${button} on ${id}`);
    }
  }
});

test('a double click drags on the first press and toggles maximize on the second', async () => {
  assert.deepEqual(await press('deep-grandchild', { double: true }), [DRAG, MAXIMIZE]);
  assert.deepEqual(await press('plain', { own: true, double: true }), [DRAG, MAXIMIZE]);
  assert.deepEqual(await press('no-drag-child', { double: true }), []);
  assert.deepEqual(await press('plain-child', { double: true }), []);
  assert.deepEqual(await press('deep', { own: true, button: 'right', double: true }), []);
});

test('a refused drag is not an error of the page', async () => {
  await page.evaluate(() => __stub.answer('core:window|start_dragging', { err: 'not allowed' }));
  assert.deepEqual(await press('deep', { own: true }), [DRAG]);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(page.pageErrors, []);
});
