// The Files image viewer of the real program (quibos-e2e, driven through
// WebKitWebDriver) steps to the next of five 3000×2000 noise JPEGs with →:
// ours is the time from the key to the first animation frame after the new
// picture is decoded. Reference: the bare reference window's page
// (bench-webview_reference --images, same WebKit settings) asks its bare
// reply handler for the same data URLs and shows them in an <img> of the
// size the viewer draws at, timed the same way. A B A B rounds of five
// steps; prints the medians and ratio=<ours/reference> last.
// Usage: node bench/src/image_viewer.mjs BUILD_FOLDER (on an X display with
// a window manager and a session bus); ROUNDS changes the run (4 rounds of
// 5 steps give 20 of each).

import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { CONTROL, Driver, ENTER, RIGHT, freePort, median, sleep } from './webdriver.mjs';

const build = process.argv[2];
const ROUNDS = Number(process.env.ROUNDS ?? 4);
const PICTURES = 5;
const run = promisify(execFile);
const FRAME = `document.querySelector('.wf[data-window-key="files"]')`;
const VIEWER = `${FRAME}?.querySelector('.files-viewer')`;

/** One → in the viewer: from the key to the frame after the next picture is decoded. */
async function ours(driver, folder, index) {
  const expected = join(folder, `${((index + 1) % PICTURES) + 1}.jpg`);
  await driver.execute(
    `window.__benchMs = null;
     const viewer = ${VIEWER};
     const expected = arguments[0];
     let t0 = null;
     let observer = null;
     const onKey = (event) => {
       if (event.key !== 'ArrowRight') return;
       document.removeEventListener('keydown', onKey, true);
       t0 = performance.now();
       observer = new MutationObserver(check);
       observer.observe(viewer, { subtree: true, childList: true, attributes: true });
     };
     const check = () => {
       const image = viewer.querySelector('img.files-viewer__image');
       if (!image || viewer.dataset.viewer !== expected) return;
       observer.disconnect();
       image.decode().then(() => requestAnimationFrame(() => (window.__benchMs = performance.now() - t0)));
     };
     document.addEventListener('keydown', onKey, true);
     return 1;`,
    [expected],
  );
  await driver.keys([
    { type: 'keyDown', value: RIGHT },
    { type: 'keyUp', value: RIGHT },
  ]);
  return driver.waitFor('return window.__benchMs', 60_000);
}

async function reference(size, steps, start, paths) {
  const { stdout } = await run(
    join(build, 'bench-webview_reference'),
    ['--images', String(size.width), String(size.height), String(steps), String(start), ...paths],
    { timeout: 300_000, maxBuffer: 1 << 20 },
  );
  const times = JSON.parse(stdout.trim());
  if (!Array.isArray(times) || times.length !== steps) throw new Error(`the reference answered ${stdout}`);
  return times;
}

async function main() {
  const work = await mkdtemp(join(tmpdir(), 'quib-bench-image-viewer-'));
  let webdriver = null;
  let driver = null;
  try {
    const folder = join(work, 'pictures');
    await run(join(build, 'bench-noise_jpegs'), [folder, String(PICTURES), '3000', '2000']);
    const paths = Array.from({ length: PICTURES }, (_, i) => join(folder, `${i + 1}.jpg`));
    const sizes = await Promise.all(paths.map(async (path) => (await stat(path)).size));
    const home = join(work, 'home');
    await mkdir(home);
    const runtime = join(work, 'run');
    await mkdir(runtime, { mode: 0o700 });
    const port = await freePort();
    const env = { ...process.env, HOME: home, QUIBOS_HOME: join(work, 'root'), XDG_RUNTIME_DIR: runtime };
    webdriver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
    driver = new Driver(port);
    for (let i = 0; ; i++) {
      try {
        await fetch(`http://127.0.0.1:${port}/status`);
        break;
      } catch {
        if (i > 200) throw new Error('WebKitWebDriver did not start');
        await sleep(50);
      }
    }
    await driver.open(join(build, 'quibos-e2e'));
    await driver.waitFor(`return document.querySelector('.dock [data-dock-key="files"]') !== null`);
    await driver.execute(`document.querySelector('.dock [data-dock-key="files"]').click(); return 1;`);
    await driver.waitFor(`return ${FRAME}?.querySelector('.files-app[data-folder]:not([data-loading])') != null`);

    // To the pictures' folder by its typed path, then the first picture in the viewer.
    await driver.execute(`${FRAME}.querySelector('.files-list').focus(); return 1;`);
    await driver.chord(CONTROL, 'l');
    await driver.waitFor(`return ${FRAME}.querySelector('.files-path') != null`);
    await driver.execute(`const f = ${FRAME}.querySelector('.files-path'); f.select(); return 1;`);
    await driver.type(folder);
    await driver.keys([
      { type: 'keyDown', value: ENTER },
      { type: 'keyUp', value: ENTER },
    ]);
    const firstRow = `[...${FRAME}.querySelectorAll('.files-row')].find((row) => row.dataset.path === arguments[0])`;
    await driver.waitFor(`return ${firstRow.replace('arguments[0]', JSON.stringify(paths[0]))} != null`);
    await driver.execute(
      `const row = ${firstRow}; row.click(); row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true, detail: 2 })); return 1;`,
      [paths[0]],
    );
    const size = await driver.waitFor(
      `const image = ${VIEWER}?.querySelector('img.files-viewer__image');
       return image && image.complete && image.naturalWidth > 0 ? { width: image.clientWidth, height: image.clientHeight } : null;`,
    );

    const bridge = [];
    for (const path of paths) {
      const ms = await driver.executeAsync(
        `const done = arguments[arguments.length - 1]; const t0 = performance.now();
         window.__quibos.invoke('files_preview', { path: arguments[0] }).then(
           (preview) => done(preview.dataUrl ? performance.now() - t0 : 'no picture'), (e) => done(String(e)));`,
        [path],
      );
      if (typeof ms !== 'number') throw new Error(`files_preview failed: ${ms}`);
      bridge.push(ms);
    }
    console.log(`files_preview of a picture through the bridge alone: ${median(bridge).toFixed(0)} ms`);

    // A warm-up of each, then A B A B.
    let index = 0;
    for (let i = 0; i < PICTURES; i++) await ours(driver, folder, index++);
    await reference(size, PICTURES, 0, paths);
    const times = { ours: [], reference: [] };
    for (let round = 0; round < ROUNDS; round++) {
      for (let i = 0; i < PICTURES; i++) times.ours.push(await ours(driver, folder, index++));
      times.reference.push(...(await reference(size, PICTURES, 0, paths)));
    }
    const a = median(times.ours);
    const b = median(times.reference);
    console.log(`pictures: ${PICTURES} noise JPEGs of 3000×2000, ${sizes.map((n) => (n / 1048576).toFixed(1)).join(', ')} MB; shown at ${size.width}×${size.height}`);
    console.log(`steps: ${times.ours.length} of each, ${ROUNDS} rounds A B A B`);
    console.log(`ours_ms=${a.toFixed(1)} (Files viewer: → to the next picture decoded and painted)`);
    console.log(`reference_ms=${b.toFixed(1)} (bare page: the same data URL from a bare reply handler into an <img> of the same size)`);
    console.log(`ratio=${(a / b).toFixed(2)}`);
  } finally {
    await driver?.close();
    if (webdriver && webdriver.exitCode === null) {
      const gone = new Promise((resolve) => webdriver.once('exit', resolve));
      webdriver.kill();
      await gone;
    }
    // The program may still be writing its last files while it ends.
    for (let attempt = 0; ; attempt++) {
      try {
        await rm(work, { recursive: true, force: true });
        break;
      } catch (failure) {
        if (attempt > 50) throw failure;
        await sleep(200);
      }
    }
  }
}

try {
  await main();
} catch (failure) {
  console.error(failure);
  process.exit(1);
}
