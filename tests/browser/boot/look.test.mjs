// How the boot page looks: theme, geometry of the tile and the note, the note
// hidden until offline, reduced motion, the retry button's focus ring and the
// window-drag markers.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import {
  useBootPage, HOLE_RADII, LIGHT_CANVAS, DARK_CANVAS, until, fetchesSettled, runUntilHandedOver, holeRadii,
  tileTilt, finishTransitions, ONE_PAGE, PAGE_PER_CASE,
} from './harness.mjs';

const { open, site } = useBootPage();

test('theme: "light" and "dark" force the look, anything else follows the system', PAGE_PER_CASE, async () => {
  const s = await site('hold');
  const cases = [
    { theme: 'light', system: 'dark', expect: 'light' },
    { theme: 'dark', system: 'light', expect: 'dark' },
    { theme: 'system', system: 'dark', expect: 'dark' },
    { theme: 'system', system: 'light', expect: 'light' },
    { theme: undefined, system: 'dark', expect: 'dark' },
    { theme: undefined, system: 'light', expect: 'light' },
    { theme: 'Dark', system: 'light', expect: 'light' },
    { theme: 'light ', system: 'dark', expect: 'dark' },
  ];
  for (const c of cases) {
    const app = { origin: s.origin };
    if (c.theme !== undefined) app.theme = c.theme;
    const boot = await open({ app, context: { colorScheme: c.system } });
    try {
      const look = await boot.page.evaluate(() => {
        const root = getComputedStyle(document.documentElement);
        const note = document.querySelector('.note');
        return {
          canvas: getComputedStyle(document.body).backgroundColor,
          scheme: root.colorScheme,
          ink: getComputedStyle(note.querySelector('.title')).color,
          muted: getComputedStyle(note.querySelector('.hint')).color,
          button: ['backgroundColor', 'borderTopColor'].map((k) => getComputedStyle(document.getElementById('retry'))[k]),
          attr: document.documentElement.getAttribute('data-theme'),
        };
      });
      const name = `theme ${JSON.stringify(c.theme)} on a ${c.system} system`;
      if (c.expect === 'light') {
        assert.deepEqual(look, {
          canvas: LIGHT_CANVAS, scheme: 'light', ink: 'rgb(22, 24, 27)', muted: 'rgb(107, 111, 118)',
          button: ['rgb(255, 255, 255)', 'rgb(226, 227, 230)'], attr: look.attr,
        }, name);
      } else {
        assert.deepEqual(look, {
          canvas: DARK_CANVAS, scheme: 'dark', ink: 'rgb(241, 242, 244)', muted: 'rgb(158, 162, 169)',
          button: ['rgb(27, 29, 32)', 'rgb(58, 62, 69)'], attr: look.attr,
        }, name);
      }
      assert.equal(look.attr, c.theme === 'light' || c.theme === 'dark' ? c.theme : null, name);
    } finally {
      await boot.close();
    }
  }
});

test('geometry: the tile centred at 112 px, the note 88 px below the centre', ONE_PAGE, async () => {
  const s = await site('drop');
  for (const viewport of [{ width: 1280, height: 820 }, { width: 300, height: 500 }]) {
    const boot = await open({ app: { origin: s.origin }, context: { viewport } });
    try {
      await boot.page.locator('body.offline').waitFor();
      await finishTransitions(boot.page);
      const box = await boot.page.evaluate(() => {
        const r = (el) => { const b = el.getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height }; };
        return {
          tile: r(document.getElementById('tile')),
          svg: r(document.querySelector('#tile svg')),
          note: r(document.querySelector('.note')),
          radius: getComputedStyle(document.getElementById('tile')).borderRadius,
          background: getComputedStyle(document.getElementById('tile')).backgroundColor,
        };
      });
      const name = `${viewport.width}x${viewport.height}`;
      const near = (a, b, what) => assert.ok(Math.abs(a - b) < 0.05, `${name} ${what}: ${a} vs ${b}`);
      near(box.tile.w, 112, 'tile width');
      near(box.tile.h, 112, 'tile height');
      near(box.tile.x + 56, viewport.width / 2, 'tile centre x');
      near(box.tile.y + 56, viewport.height / 2, 'tile centre y');
      near(box.svg.x - box.tile.x, 18.67, 'drawing inset x');
      near(box.svg.y - box.tile.y, 18.67, 'drawing inset y');
      near(box.svg.w, 74.67, 'drawing width');
      assert.equal(box.radius, '18.67px');
      assert.equal(box.background, 'rgb(255, 162, 15)');
      near(box.note.y, viewport.height / 2 + 88, 'note top');
      near(box.note.w, Math.min(320, viewport.width * 0.9), 'note width');
      near(box.note.x + box.note.w / 2, viewport.width / 2, 'note centre');
    } finally {
      await boot.close();
    }
  }
});

// The note's fades run on the document's own timeline, not on the page clock:
// on a busy machine one could be over before the test gets to look at it. This
// holds each fade of the note where it starts, for the test to move by hand.
const HOLD_NOTE_FADES = `
  new MutationObserver(() => {
    const note = document.querySelector('.note');
    if (!note) return;
    getComputedStyle(note).opacity;  // starts the transitions the change calls for
    for (const fade of note.getAnimations()) fade.pause();
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
`;

test('the note is hidden and unfocusable until offline, and hidden again only after its fade', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({ app: { origin: s.origin }, scripts: [HOLD_NOTE_FADES] });
  try {
    const { page } = boot;
    const note = () => page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('.note'));
      return { visibility: style.visibility, opacity: style.opacity };
    });
    assert.deepEqual(await note(), { visibility: 'hidden', opacity: '0' });
    await page.keyboard.press('Tab');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'retry', 'hidden button takes no focus');
    assert.equal(await page.getByRole('button', { name: '重试' }).count(), 0, 'out of the accessibility tree');

    // The fades of the note's opacity, in milliseconds.
    const fades = () => page.evaluate(() => document.querySelector('.note').getAnimations()
      .filter((a) => a.transitionProperty === 'opacity').map((a) => a.effect.getTiming().duration));

    s.mode = 'drop';
    s.drop();
    await page.locator('body.offline').waitFor();
    assert.deepEqual(await fades(), [220], 'fading in over 220 ms');
    await finishTransitions(page);
    assert.deepEqual(await note(), { visibility: 'visible', opacity: '1' });
    assert.equal(await page.getByRole('button', { name: '重试' }).count(), 1);
    // The note is a status, in a Chinese document, so a screen reader announces it in Chinese.
    const status = page.getByRole('status');
    assert.equal(await status.count(), 1);
    assert.match(await status.innerText(), /^无法连接服务器\s+检查网络连接，恢复后会自动重试\s+重试$/);
    assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.characterSet, document.title]),
      ['zh-CN', 'UTF-8', 'Ostrel']);

    // Back to waiting: the class goes after 400 ms, the note fades out first.
    s.mode = 'hold';
    await page.click('#retry');
    await page.clock.runFor(400);
    assert.equal(await page.evaluate(() => document.body.classList.contains('offline')), false);
    assert.deepEqual(await fades(), [220], 'fading out over 220 ms');
    const halfway = await page.evaluate(() => {
      const el = document.querySelector('.note');
      for (const fade of el.getAnimations()) fade.currentTime = 110;
      const style = getComputedStyle(el);
      return { visibility: style.visibility, opacity: Number(style.opacity) };
    });
    assert.equal(halfway.visibility, 'visible', 'still visible while fading');
    assert.ok(halfway.opacity > 0 && halfway.opacity < 1, `half faded: ${halfway.opacity}`);
    await finishTransitions(page);
    assert.deepEqual(await note(), { visibility: 'hidden', opacity: '0' });
  } finally {
    await boot.close();
  }
});

test('reduced motion: holes keep their radii, no tilt; offline and hand-over as usual', ONE_PAGE, async () => {
  const s = await site('hold');
  const boot = await open({
    app: { origin: s.origin, start: '/calm' },
    context: { reducedMotion: 'reduce', viewport: { width: 1000, height: 600 } },
  });
  try {
    const { page, records } = boot;
    await until(() => s.held.length === 1, 'the held probe');
    await page.mouse.move(999, 599);
    await page.clock.runFor(2500);  // well into the waiting state
    assert.equal(await page.evaluate(() => document.body.classList.contains('offline')), false);
    assert.deepEqual(await holeRadii(page), HOLE_RADII);
    assert.deepEqual((await tileTilt(page)).map(Math.abs), [0, 0]);
    assert.deepEqual(records.filter((r) => 'r' in r && r.r !== HOLE_RADII[r.hole]), []);

    s.drop();
    await page.locator('body.offline').waitFor();
    s.mode = 'up';
    await page.click('#retry');
    await fetchesSettled(page, 2);
    // The amplitude eases back as usual, unseen, before the page is replaced.
    await runUntilHandedOver(page, s.origin + '/calm', 5000);
    assert.deepEqual(records.filter((r) => 'r' in r && r.r !== HOLE_RADII[r.hole]), []);
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});

test('the retry button shows its focus ring from the keyboard only', ONE_PAGE, async () => {
  const s = await site('drop');
  const boot = await open({ app: { origin: s.origin } });
  try {
    const { page } = boot;
    await page.locator('body.offline').waitFor();
    await finishTransitions(page);
    const ring = () => page.evaluate(() => {
      const b = document.getElementById('retry');
      const style = getComputedStyle(b);
      return {
        focused: document.activeElement === b,
        outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor} offset ${style.outlineOffset}`,
      };
    });

    await page.keyboard.press('Tab');
    assert.deepEqual(await ring(), { focused: true, outline: 'solid 2px rgb(245, 127, 23) offset 2px' });

    await page.evaluate(() => document.activeElement.blur());
    await page.click('#retry');
    const clicked = await ring();
    assert.equal(clicked.focused, true);
    assert.match(clicked.outline, /^none /);
  } finally {
    await boot.close();
  }
});

test('with the page API injected, a press anywhere drags the window but the retry button stays a button', ONE_PAGE, async () => {
  // The app injects the framework's page API into this page; a stand-in native
  // bridge records what it posts.
  const api = await readFile(new URL('../../../framework/js/api.js', import.meta.url), 'utf8');
  const bridge = 'window.__posted = []; window.__NATIVE_POST__ = (text) => { window.__posted.push(JSON.parse(text).cmd); };';
  const s = await site('drop');
  const boot = await open({ app: { origin: s.origin }, scripts: [bridge, api] });
  try {
    const { page } = boot;
    await page.locator('body.offline').waitFor();
    await finishTransitions(page);
    const posted = () => page.evaluate(() => window.__posted.splice(0));
    const drags = ['core:window|start_dragging'];

    for (const selector of ['#tile', '#tile svg circle', '.note .title', 'body']) {
      const box = await page.locator(selector).first().boundingBox();
      await page.mouse.move(box.x + 3, box.y + 3);
      await page.mouse.down();
      await page.mouse.up();
      assert.deepEqual(await posted(), drags, selector);
    }

    await page.click('#retry');
    assert.deepEqual(await posted(), [], 'a press on the button is not a drag');
    await until(() => s.probes === 2, 'the probe of the click');
    assert.deepEqual(boot.errors, []);
  } finally {
    await boot.close();
  }
});
