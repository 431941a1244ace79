// A shell tab of the real program (quibos-e2e, driven through
// WebKitWebDriver) cats a generated file of text lines, some of them
// coloured, then echoes a marker: ours is the time from Enter to the marker
// drawn. References: (a) cat of the same file on a bare pseudo-terminal read
// to nowhere, (b) the same bytes written straight into xterm.js with the
// same options and size in a bare GTK + WebKitGTK window
// (bench-terminal_reference). Also ctrl_c_ms: the median of 5 times from
// Ctrl+C during `yes` to the prompt drawn. A B A B rounds; prints the MB/s of
// each, ctrl_c_ms= and ratio=<ours / the slower reference> last.
// Usage: node bench/src/terminal.mjs BUILD_FOLDER (on an X display with a
// window manager and a session bus); MEGABYTES and ROUNDS change the run.

import { execFile, spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { mkdir, mkdtemp, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { CONTROL, Driver, ENTER, freePort, median, sleep } from './webdriver.mjs';

const build = process.argv[2];
const web = fileURLToPath(new URL('../../web/', import.meta.url));
const MEGABYTES = Number(process.env.MEGABYTES ?? 100);
const ROUNDS = Number(process.env.ROUNDS ?? 2);
const run = promisify(execFile);
/** Lines of 80 bytes, every seventh one coloured. */
async function writeLines(file, megabytes) {
  const out = createWriteStream(file);
  const words = 'the quick brown fox jumps over the lazy dog, again and again';
  const total = megabytes * 1000 * 1000;
  let written = 0;
  let chunk = '';
  for (let n = 0; written < total; n++) {
    let line = `${String(n).padStart(10)} ${words}`.padEnd(79);
    if (n % 7 === 0) line = `\x1b[38;5;${n % 200}m${line.slice(0, 60)}\x1b[0m${line.slice(60)}`;
    chunk += `${line}\n`;
    written += line.length + 1;
    if (chunk.length > 1 << 20) {
      if (!out.write(chunk)) await new Promise((resolve) => out.once('drain', resolve));
      chunk = '';
    }
  }
  out.write(chunk);
  await new Promise((resolve) => out.end(resolve));
}

const ROWS_ELEMENT = `document.querySelector('.wf[data-window-key="terminal"] .term-pane.is-active .xterm-rows')`;
const ROWS = `const rows = ${ROWS_ELEMENT};
  return rows ? [...rows.children].map((row) => row.textContent.trimEnd()) : null;`;

/**
 * Arms a watch in the page: the clock starts at the next key press that
 * `start` accepts and stops when the emulator draws rows that satisfy
 * `done`; the result lands in window.__benchMs. The emulator changes its
 * rows in an animation frame's callback, so the rows are looked at as they
 * change (a callback of the same frame that ran before the emulator's would
 * only see them a frame later), the same frame the reference page reports.
 */
const armWatch = (start, done) => `
  window.__benchMs = null;
  let t0 = null;
  const readRows = () => { ${ROWS} };
  const element = ${ROWS_ELEMENT};
  const look = () => {
    if (window.__benchMs === null && (${done})(readRows() ?? [])) {
      window.__benchMs = performance.now() - t0;
      watcher.disconnect();
    }
  };
  const watcher = new MutationObserver(look);
  const onKey = (event) => {
    if (t0 === null && (${start})(event)) {
      t0 = performance.now();
      window.removeEventListener('keydown', onKey, true);
      watcher.observe(element, { childList: true, subtree: true, characterData: true });
    }
  };
  window.addEventListener('keydown', onKey, true);
  return element !== null;`;

async function ours(driver, file) {
  await driver.type(`cat ${file}; echo BENCH-''DONE`);
  await driver.execute(armWatch('(e) => e.key === "Enter"', '(rows) => rows.includes("BENCH-DONE")'));
  await driver.type(ENTER);
  const ms = await driver.waitFor('return window.__benchMs', 900_000);
  await driver.type(`clear${ENTER}`);
  return ms / 1000;
}

async function ctrlC(driver) {
  await driver.type(`yes${ENTER}`);
  await sleep(1000);
  await driver.execute(
    armWatch(
      '(e) => e.ctrlKey && e.key === "c"',
      '(rows) => { const shown = rows.filter((r) => r !== ""); return shown.length > 1 && shown[shown.length - 1] === "bench$" && shown[shown.length - 2].endsWith("^C"); }',
    ),
  );
  await driver.chord(CONTROL, 'c');
  const ms = await driver.waitFor('return window.__benchMs', 60_000);
  await driver.type(`clear${ENTER}`);
  return ms;
}

async function main() {
  const work = await mkdtemp(join(tmpdir(), 'quib-bench-terminal-'));
  let webdriver = null;
  let driver = null;
  try {
    const file = join(work, 'lines.txt');
    await writeLines(file, MEGABYTES);
    const bytes = (await stat(file)).size;
    const home = join(work, 'home');
    await mkdir(home);
    await writeFile(join(home, '.bashrc'), "PS1='bench$ '\nunset PROMPT_COMMAND\n");
    const runtime = join(work, 'run');
    await mkdir(runtime, { mode: 0o700 });
    const port = await freePort();
    const env = {
      ...process.env,
      HOME: home,
      SHELL: '/bin/bash',
      QUIBOS_HOME: join(work, 'root'),
      XDG_RUNTIME_DIR: runtime,
    };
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
    await driver.waitFor(`return document.querySelector('.wf[data-window-key="welcome"]') !== null`);
    await driver.execute(`document.querySelector('.dock [data-dock-key="terminal"]').click(); return 1;`);
    await driver.waitFor(`return document.querySelector('.term-tab[data-state="running"]') !== null`);
    await driver.waitFor(`return document.activeElement?.closest('.term-pane.is-active') != null`);
    await driver.waitFor(`const rows = (() => { ${ROWS} })(); return rows?.includes('bench$') ?? false;`);
    await driver.type(`stty size${ENTER}`);
    const size = await driver.waitFor(`const rows = (() => { ${ROWS} })(); return rows?.find((r) => /^\\d+ \\d+$/.test(r)) ?? null;`);
    const [rows, cols] = size.split(' ');
    await driver.type(`clear${ENTER}`);

    const times = { ours: [], pty: [], page: [] };
    for (let round = 0; round < ROUNDS; round++) {
      times.ours.push(await ours(driver, file));
      const pty = await run(join(build, 'bench-terminal_reference'), ['--pty', file]);
      times.pty.push(Number(pty.stdout.trim()));
      const page = await run(join(build, 'bench-terminal_reference'), ['--page', file, web, cols, rows], {
        timeout: 900_000,
      });
      times.page.push(Number(page.stdout.trim()));
    }
    const ctrlCTimes = [];
    for (let i = 0; i < 5; i++) ctrlCTimes.push(await ctrlC(driver));

    const mb = bytes / 1e6;
    const show = (name, values) => console.log(`${name}: ${(mb / median(values)).toFixed(1)} MB/s (median ${median(values).toFixed(2)} s of ${values.length})`);
    console.log(`file: ${mb.toFixed(0)} MB of 80-byte lines, view ${cols}x${rows}`);
    show('ours (terminal window, Enter to marker drawn)', times.ours);
    show('reference a (cat on a bare pty)', times.pty);
    show('reference b (xterm.js alone in a bare page)', times.page);
    console.log(`ctrl_c_ms=${median(ctrlCTimes).toFixed(0)}`);
    const slower = Math.max(median(times.pty), median(times.page));
    console.log(`ratio=${(median(times.ours) / slower).toFixed(3)}`);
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
