// The Files window of the real program (quibos-e2e, driven through
// WebKitWebDriver) goes to a folder of 20,000 files typed after Ctrl+L:
// ours is the time from Enter to the first animation frame that shows
// "20,000 items" and the first rows. Reference: `ls -la` of the same folder
// piped into the bare reference window's page (bench-webview_reference
// --listing, same WebKit settings), which splits the lines, sorts them with
// the same collator options and paints a 30 px virtual list. A B A B
// rounds; prints the medians and ratio=<ours/reference> last.
// Usage: node bench/src/files_window.mjs BUILD_FOLDER (on an X display with
// a window manager and a session bus); ROUNDS and FILES change the run.

import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { ALT, CONTROL, Driver, ENTER, LEFT, freePort, median, sleep } from './webdriver.mjs';

const build = process.argv[2];
const ROUNDS = Number(process.env.ROUNDS ?? 9);
const FILES = Number(process.env.FILES ?? 20_000);
const run = promisify(execFile);
const FRAME = `document.querySelector('.wf[data-window-key="files"]')`;
const showing = (path) => `return ${FRAME}?.querySelector('.files-app[data-folder=${JSON.stringify(path)}]:not([data-loading])') != null`;

/** Names with words, numbers and letter cases mixed, so the collator has work to do. */
async function stageFolder(folder, count) {
  await mkdir(folder);
  const words = ['Report', 'photo', 'Invoice', 'notes', 'draft', 'Budget', 'scan', 'letter'];
  const exts = ['.txt', '.pdf', '.jpg', '.md', '.csv'];
  for (let start = 0; start < count; start += 500) {
    const batch = [];
    for (let n = start; n < Math.min(count, start + 500); n++) {
      batch.push(writeFile(join(folder, `${words[n % words.length]} ${(n * 7919) % count}${exts[n % exts.length]}`), ''));
    }
    await Promise.all(batch);
  }
}

async function ours(driver, folder, count) {
  await driver.execute(`${FRAME}.querySelector('.files-list').focus(); return 1;`);
  await driver.chord(CONTROL, 'l');
  await driver.waitFor(`return ${FRAME}.querySelector('.files-path') != null`);
  await driver.execute(`const f = ${FRAME}.querySelector('.files-path'); f.select(); return 1;`);
  await driver.type(folder);
  await driver.execute(`
    window.__benchMs = null;
    const field = ${FRAME}.querySelector('.files-path');
    const onKey = (event) => {
      if (event.key !== 'Enter') return;
      field.removeEventListener('keydown', onKey, true);
      const t0 = performance.now();
      const tick = () => {
        const frame = ${FRAME};
        const status = frame.querySelector('.files-status__count')?.textContent ?? '';
        if (status.startsWith(\`\${(${count}).toLocaleString()} items\`) && frame.querySelector('.files-row[data-index="0"]'))
          window.__benchMs = performance.now() - t0;
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    };
    field.addEventListener('keydown', onKey, true);
    return 1;`);
  await driver.keys([
    { type: 'keyDown', value: ENTER },
    { type: 'keyUp', value: ENTER },
  ]);
  const ms = await driver.waitFor('return window.__benchMs', 300_000).catch(async (failure) => {
    const seen = await driver.execute(
      `const f = ${FRAME}; return [f?.querySelector('.files-app')?.dataset.folder, f?.querySelector('.files-status__count')?.textContent, f?.querySelector('.files-path')?.value];`,
    );
    throw new Error(`${failure.message}; the window shows ${JSON.stringify(seen)}`);
  });
  await driver.chord(ALT, LEFT);
  return ms;
}

async function reference(folder, count) {
  const { stdout } = await run(join(build, 'bench-webview_reference'), ['--listing', folder], { timeout: 300_000 });
  const [ms, items] = stdout.trim().split(' ').map(Number);
  if (items !== count) throw new Error(`the reference listed ${items} items, not ${count}`);
  return ms;
}

async function main() {
  const work = await mkdtemp(join(tmpdir(), 'quib-bench-files-window-'));
  let webdriver = null;
  let driver = null;
  try {
    const folder = join(work, 'many');
    await stageFolder(folder, FILES);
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
    await driver.waitFor(`return ${FRAME}?.querySelector('.files-app[data-folder]:not([data-loading])')?.dataset.folder ?? null`);
    const start = await driver.execute(`return ${FRAME}.querySelector('.files-app').dataset.folder`);

    const bridgeMs = await driver.executeAsync(
      `const done = arguments[arguments.length - 1]; const t0 = performance.now();
       window.__quibos.invoke('files_list', { path: arguments[0], showHidden: false }).then(
         (listing) => done([performance.now() - t0, listing.entries.length]), (e) => done(String(e)));`,
      [folder],
    );
    if (!Array.isArray(bridgeMs)) throw new Error(`files_list failed: ${bridgeMs}`);
    console.log(`files_list of it through the bridge alone: ${bridgeMs[0].toFixed(0)} ms`);
    // A warm-up of each, then A B A B.
    await ours(driver, folder, FILES);
    await driver.waitFor(showing(start));
    await reference(folder, FILES);
    const times = { ours: [], reference: [] };
    for (let round = 0; round < ROUNDS; round++) {
      times.ours.push(await ours(driver, folder, FILES));
      await driver.waitFor(showing(start));
      times.reference.push(await reference(folder, FILES));
    }
    const a = median(times.ours);
    const b = median(times.reference);
    console.log(`folder: ${FILES} empty files, ${ROUNDS} rounds`);
    console.log(`ours_ms=${a.toFixed(1)} (Files window: Enter in the typed path to "${FILES.toLocaleString('en-US')} items" and the first rows)`);
    console.log(`reference_ms=${b.toFixed(1)} (ls -la piped into a bare page: split, collate, 30 px virtual list)`);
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
