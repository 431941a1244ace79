// One tab of the Terminal window: its terminal of the core from start to
// exit, the input queue, the acknowledgements of drawn output, the delayed
// resize and the status. The emulator and the commands are handed in, so
// the tab's rules can be driven without a window.

import { signal } from '@preact/signals';
import { errorText } from '../../lib/bridge';
import { terminalTexts as t } from './texts';

/** A terminal of the core as `terminal_spawn` answers it. */
export interface TerminalInfo {
  id: number;
  pid: number | null;
  title: string;
  shell: string;
  cwd: string;
  startedAt: number;
  historyFile: string | null;
}

export interface TerminalStatus {
  id: number;
  running: boolean;
  foreground: string | null;
  cwd: string | null;
}

export type TerminalEvent =
  | { type: 'data'; data: string; bytes: number }
  | { type: 'exit'; code: number | null; signal: string | null };

/** The terminal commands a tab calls. */
export interface TabCommands {
  spawn(
    cols: number,
    rows: number,
    cwd: string | null,
    appId: string | null,
    file: string | null,
    onEvent: (event: TerminalEvent) => void,
  ): Promise<TerminalInfo>;
  write(id: number, data: string, binary: boolean): Promise<unknown>;
  resize(id: number, cols: number, rows: number): Promise<unknown>;
  ack(id: number, bytes: number): Promise<unknown>;
  status(id: number): Promise<TerminalStatus>;
  close(id: number): Promise<unknown>;
}

/** What a tab needs of its emulator view. */
export interface TabEmulator {
  readonly cols: number;
  readonly rows: number;
  /** Writes output; `drawn` is called once the emulator has processed it. */
  write(data: string, drawn?: () => void): void;
  reset(): void;
  /** Whether the cursor stands at the start of a line. */
  atLineStart(): boolean;
}

export interface TabServices {
  commands: TabCommands;
  /** The setting `terminal.closeOnExit`, read when a shell exits. */
  closeOnExit(): boolean;
  /** Shows a warning with a title and a text. */
  warn(title: string, text: string): void;
  /** The tab asks to be closed (Enter after the end, or a clean exit with close-on-exit). */
  close(tab: TerminalTab): void;
}

/** What a tab is opened with. */
export interface TabRequest {
  cwd?: string | null;
  appId?: string | null;
  file?: string | null;
  title?: string | null;
}

export type TabState = 'starting' | 'running' | 'exited' | 'failed';

/** Bytes drawn that are acknowledged at once. */
export const ACK_BATCH_BYTES = 65_536;
/** How long drawn bytes wait for an acknowledgement otherwise. */
export const ACK_DELAY_MS = 40;
export const RESIZE_DELAY_MS = 60;
export const STATUS_POLL_MS = 1500;
export const CLOSE_ON_EXIT_MS = 350;

const SGR_RESET = '\x1b[0m';
const SGR_DIM = '\x1b[2m';
const SGR_ERROR = '\x1b[38;5;210m';
const SGR_WARN = '\x1b[38;5;216m';

let tabCounter = 0;

const ignore = () => undefined;

/** The folder with a leading "/home/<name>" written as "~". */
export function homeShort(cwd: string): string {
  return cwd.replace(/^\/home\/[^/]+(?=\/|$)/, '~');
}

/** The folder label of a tab: its folder with "~", reduced to the last component unless it is "~" or "/". */
export function folderLabel(cwd: string | null): string | null {
  if (!cwd) return null;
  const short = homeShort(cwd);
  if (short === '~' || short === '/') return short;
  const parts = short.split('/').filter((part) => part !== '');
  return parts[parts.length - 1] ?? short;
}

/** The last component of a path (the shell's file name). */
export function baseName(path: string): string {
  const parts = path.split('/').filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

export class TerminalTab {
  /** "t" and a counter that grows for the page's life. */
  readonly key = `t${++tabCounter}`;
  readonly isApp: boolean;
  readonly request: Readonly<TabRequest>;
  /** Raised at every change a view shows. */
  readonly revision = signal(0);

  info: TerminalInfo | null = null;
  state: TabState = 'starting';
  error: string | null = null;
  exitCode: number | null = null;
  exitSignal: string | null = null;
  /** The title the program set through the title escape sequence. */
  programTitle: string | null = null;
  foreground: string | null = null;
  cwd: string | null;
  backendId: number | null = null;

  private emulator: TabEmulator | null = null;
  private readonly queue: { data: string; binary: boolean }[] = [];
  private flushing = false;
  private ackPending = 0;
  private ackTimer: ReturnType<typeof setTimeout> | null = null;
  private resizeTimer: ReturnType<typeof setTimeout> | null = null;
  private closeTimer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;
  private disposed = false;

  constructor(
    request: TabRequest,
    private readonly services: TabServices,
  ) {
    this.request = { ...request };
    this.isApp = typeof request.appId === 'string' && request.appId !== '';
    this.cwd = request.cwd ?? null;
  }

  /** The title shown: the foreground program, the program's title, the requested title, the terminal's, "App" or "Shell". */
  get title(): string {
    return (
      this.foreground ||
      this.programTitle ||
      this.request.title ||
      this.info?.title ||
      (this.isApp ? t.app : t.shell)
    );
  }

  get isDisposed(): boolean {
    return this.disposed;
  }

  private changed(): void {
    this.revision.value += 1;
  }

  /** Connects the emulator and starts the terminal. */
  attach(emulator: TabEmulator): Promise<void> {
    this.emulator = emulator;
    return this.start();
  }

  /** Starts (or starts again) the tab's terminal. */
  async start(): Promise<void> {
    const generation = ++this.generation;
    this.state = 'starting';
    this.error = null;
    this.exitCode = null;
    this.exitSignal = null;
    this.changed();
    const emulator = this.emulator;
    const { commands } = this.services;
    try {
      const info = await commands.spawn(
        emulator?.cols ?? 80,
        emulator?.rows ?? 24,
        this.cwd,
        this.request.appId ?? null,
        this.request.file ?? null,
        (event) => {
          if (generation === this.generation) this.event(event, generation);
        },
      );
      if (this.disposed || generation !== this.generation || this.hasEnded) {
        // Gone, started again, or already ended: the new terminal is not kept.
        void commands.close(info.id).catch(ignore);
        return;
      }
      this.info = info;
      this.backendId = info.id;
      this.cwd = info.cwd;
      this.state = 'running';
      this.changed();
      this.sendAck();
      void this.flush();
    } catch (failure) {
      if (this.disposed || generation !== this.generation) return;
      this.state = 'failed';
      this.error = errorText(failure);
      this.changed();
      this.emulator?.write(`${SGR_ERROR}${this.error}${SGR_RESET}\r\n${SGR_DIM}${t.pressR}${SGR_RESET}\r\n`);
    }
  }

  private event(event: TerminalEvent, generation: number): void {
    if (event.type === 'data') {
      this.emulator?.write(event.data, () => {
        if (generation === this.generation && !this.disposed) this.drawn(event.bytes);
      });
    } else if (event.type === 'exit') {
      this.exited(event.code, event.signal);
    }
  }

  private drawn(bytes: number): void {
    if (this.state === 'exited') return;
    this.ackPending += bytes;
    if (this.ackPending >= ACK_BATCH_BYTES) this.sendAck();
    else if (this.ackTimer === null) this.ackTimer = setTimeout(() => this.sendAck(), ACK_DELAY_MS);
  }

  private sendAck(): void {
    if (this.ackTimer !== null) clearTimeout(this.ackTimer);
    this.ackTimer = null;
    if (this.backendId === null || this.ackPending === 0) return;
    const bytes = this.ackPending;
    this.ackPending = 0;
    void this.services.commands.ack(this.backendId, bytes).catch(ignore);
  }

  private exited(code: number | null, signalText: string | null): void {
    this.state = 'exited';
    this.exitCode = code;
    this.exitSignal = signalText;
    this.foreground = null;
    const subject = this.isApp ? this.title : t.theShell;
    const outcome = signalText ? t.wasStopped(signalText) : t.exitedWith(code);
    const colour = code === 0 ? SGR_DIM : SGR_WARN;
    const start = this.emulator?.atLineStart() === false ? '\r\n' : '';
    this.emulator?.write(
      `${start}${colour}● ${subject} ${outcome}.${SGR_RESET} ${SGR_DIM}${t.pressEnterOrR}${SGR_RESET}\r\n`,
    );
    const old = this.backendId;
    this.backendId = null;
    this.ackPending = 0;
    if (this.ackTimer !== null) clearTimeout(this.ackTimer);
    this.ackTimer = null;
    if (old !== null) void this.services.commands.close(old).catch(ignore);
    this.changed();
    if (!this.isApp && code === 0 && this.services.closeOnExit()) {
      this.closeTimer = setTimeout(() => {
        this.closeTimer = null;
        if (!this.disposed && this.state === 'exited') this.services.close(this);
      }, CLOSE_ON_EXIT_MS);
    }
  }

  /** Keys typed into the emulator: text, or raw bytes when `binary`. */
  input(data: string, binary = false): void {
    if (this.disposed) return;
    if (this.state === 'exited' || this.state === 'failed') {
      if (data === '\r') this.services.close(this);
      else if (data === 'r' || data === 'R') void this.restart();
      return;
    }
    const last = this.queue[this.queue.length - 1];
    if (last && last.binary === binary) last.data += data;
    else this.queue.push({ data, binary });
    void this.flush();
  }

  /** Whether the terminal of this start has ended (its exit may come before the spawn's reply). */
  get hasEnded(): boolean {
    return this.state === 'exited' || this.state === 'failed';
  }

  /** Whether typed lines reach a program: only while it runs. */
  get running(): boolean {
    return this.state === 'running';
  }

  private async flush(): Promise<void> {
    if (this.flushing || this.backendId === null) return;
    this.flushing = true;
    try {
      while (this.queue.length > 0) {
        const id = this.backendId;
        if (id === null) break;
        const chunk = this.queue.shift()!;
        try {
          await this.services.commands.write(id, chunk.data, chunk.binary);
        } catch (failure) {
          this.queue.length = 0;
          this.services.warn(t.sendFailed, errorText(failure));
          break;
        }
      }
    } finally {
      this.flushing = false;
    }
  }

  /** Closes the tab's terminal, clears the view and starts afresh. */
  async restart(): Promise<void> {
    if (this.closeTimer !== null) clearTimeout(this.closeTimer);
    this.closeTimer = null;
    if (this.backendId !== null) {
      const id = this.backendId;
      this.backendId = null;
      await this.services.commands.close(id).catch(ignore);
    }
    if (this.disposed) return;
    this.ackPending = 0;
    this.emulator?.reset();
    this.foreground = null;
    this.programTitle = null;
    await this.start();
  }

  /** The title the program set; trimmed, empty counts as none. */
  setProgramTitle(title: string): void {
    const trimmed = title.trim();
    this.programTitle = trimmed === '' ? null : trimmed;
    this.changed();
  }

  /** The emulator's size changed: the terminal follows 60 ms after the last change. */
  resized(): void {
    if (this.resizeTimer !== null) clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => {
      this.resizeTimer = null;
      const emulator = this.emulator;
      if (this.backendId !== null && emulator) {
        void this.services.commands.resize(this.backendId, emulator.cols, emulator.rows).catch(ignore);
      }
    }, RESIZE_DELAY_MS);
  }

  /** Asks the core what runs in the foreground and where; errors are ignored. */
  async refreshStatus(): Promise<void> {
    const id = this.backendId;
    if (id === null) return;
    try {
      const status = await this.services.commands.status(id);
      if (this.backendId !== id) return;
      this.foreground = status.foreground;
      if (status.cwd !== null) this.cwd = status.cwd;
      this.changed();
    } catch {
      // A status that fails changes nothing.
    }
  }

  /** What the tab is busy with: the application's title, or the foreground program of a shell; null when idle. */
  async busyWith(): Promise<string | null> {
    if (this.state !== 'running') return null;
    await this.refreshStatus();
    if (this.state !== 'running') return null;
    return this.isApp ? this.title : this.foreground;
  }

  /** Ends the tab: later events are ignored, timers stop and the terminal is closed. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.generation += 1;
    for (const timer of [this.ackTimer, this.resizeTimer, this.closeTimer]) if (timer !== null) clearTimeout(timer);
    this.ackTimer = this.resizeTimer = this.closeTimer = null;
    if (this.backendId !== null) void this.services.commands.close(this.backendId).catch(ignore);
    this.backendId = null;
    this.emulator = null;
  }
}
