// Window drag on the desktop page: the time from a pointer move on a
// window's title bar to the frame's new getBoundingClientRect, with eight
// windows open, against the same page moving the same frame by writing its
// style directly from the same pointer events. Runs the design preview's
// build in Debian's Chromium (playwright-core), served on 127.0.0.1; A B A B
// rounds; prints the medians and ratio=<ours/reference> last.

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildSite, launchChromium, median, serve } from './chromium.mjs';

const ROUNDS = Number(process.env.ROUNDS ?? 6);
const SAMPLES = Number(process.env.SAMPLES ?? 60);
/** Moves per sample: the clock of a page is coarse, so each sample times a batch. */
const BATCH = 20;
const APPS = ['claude', 'files', 'terminal', 'welcome', 'apps', 'system', 'drive', 'settings'];

/**
 * In the page: `samples` batches of moves of the front window by its title
 * bar, each move read back through getBoundingClientRect. `ours` moves it
 * through the window manager (press, moves, release); the reference writes
 * the frame's left and top from the same events itself.
 */
function measure({ ours, samples, batch }) {
  const frame = document.querySelector('.wf.is-focused');
  const title = frame.querySelector('.wf-titlebar');
  const box = title.getBoundingClientRect();
  const start = { x: box.left + 200, y: box.top + 20 };
  const origin = frame.getBoundingClientRect();
  const event = (type, x, y) =>
    new PointerEvent(type, {
      clientX: x,
      clientY: y,
      button: type === 'pointermove' ? -1 : 0,
      pointerId: 1,
      bubbles: true,
      cancelable: true,
    });
  let reference = null;
  if (ours) {
    title.dispatchEvent(event('pointerdown', start.x, start.y));
  } else {
    frame.classList.add('is-moving');
    const left = parseFloat(frame.style.left);
    const top = parseFloat(frame.style.top);
    reference = (e) => {
      e.stopImmediatePropagation();
      frame.style.left = `${left + e.clientX - start.x}px`;
      frame.style.top = `${top + e.clientY - start.y}px`;
    };
    title.addEventListener('pointermove', reference);
  }
  const times = [];
  let step = 0;
  for (let s = 0; s < samples; s += 1) {
    const t0 = performance.now();
    for (let i = 0; i < batch; i += 1) {
      step += 1;
      const dx = (step % 40) + 1;
      const dy = (step % 17) + 1;
      title.dispatchEvent(event('pointermove', start.x + dx, start.y + dy));
      const rect = frame.getBoundingClientRect();
      if (Math.round(rect.left - origin.left) !== dx || Math.round(rect.top - origin.top) !== dy) {
        const at = `${rect.left - origin.left}, ${rect.top - origin.top}`;
        throw new Error(`${ours ? 'ours' : 'reference'}: the frame is at ${at}, not ${dx}, ${dy}`);
      }
    }
    times.push((performance.now() - t0) / batch);
  }
  if (ours) {
    title.dispatchEvent(event('pointermove', start.x, start.y));
    // Laid out at its place before the release brings its transitions back.
    frame.getBoundingClientRect();
    title.dispatchEvent(event('pointerup', start.x, start.y));
  } else {
    title.removeEventListener('pointermove', reference);
    frame.style.left = `${origin.left}px`;
    frame.style.top = `${origin.top - 36}px`;
    // Laid out at its place before its transitions come back, so none runs.
    frame.getBoundingClientRect();
    frame.classList.remove('is-moving');
  }
  return times;
}

const out = await mkdtemp(join(tmpdir(), 'quibos-bench-window-drag-'));
let server;
let browser;
try {
  const site = join(out, 'site');
  await buildSite(site);
  server = await serve(site);
  const url = `http://127.0.0.1:${server.address().port}/index.html?open=${APPS.join(',')}`;
  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(url);
  const open = (count) => document.querySelectorAll('.wf').length === count;
  const settled = () => [...document.querySelectorAll('.wf')].every((f) => f.getAnimations().length === 0);
  await page.waitForFunction(open, APPS.length, { timeout: 120_000 });
  await page.waitForFunction(settled, null, { timeout: 120_000 });
  // A warm-up of each, then A B A B.
  await page.evaluate(measure, { ours: true, samples: 5, batch: BATCH });
  await page.evaluate(measure, { ours: false, samples: 5, batch: BATCH });
  const ours = [];
  const reference = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    ours.push(...(await page.evaluate(measure, { ours: true, samples: SAMPLES, batch: BATCH })));
    reference.push(...(await page.evaluate(measure, { ours: false, samples: SAMPLES, batch: BATCH })));
  }
  const a = median(ours);
  const b = median(reference);
  console.log(`windows=${APPS.length} moves=${ours.length * BATCH} per side`);
  console.log(`ours_ms=${a.toFixed(4)} (window manager: title-bar move to the frame's new bounds)`);
  console.log(`reference_ms=${b.toFixed(4)} (direct style writes from the same events)`);
  console.log(`ratio=${(a / b).toFixed(2)}`);
} finally {
  await browser?.close();
  if (server) await new Promise((done) => server.close(done));
  await rm(out, { recursive: true, force: true });
}
