// The tabs of the Terminal window: opening them for requests, the active
// tab, closing with the questions when programs still run, pasting with the
// several-lines question, and the font-size steps.

import { batch, signal } from '@preact/signals';
import { TerminalTab, type TabCommands, type TabRequest } from './tab';
import { terminalTexts as t } from './texts';
import { hasSeveralLines, pastePreview, pasteText, steppedFontSize } from './tools';

/** A part of a question's body: plain text, or a name shown emphasised. */
export type BodyPart = string | { strong: string };

export interface Question {
  title: string;
  body: readonly BodyPart[];
  /** A text shown as it is under the body (the preview of a paste). */
  preview?: string;
  confirm: string;
  danger: boolean;
}

/** What the window's view offers a tab's emulator. */
export interface TabView {
  paste(text: string): void;
  focus(): void;
  /** Whether the program has switched bracketed paste on. */
  bracketedPaste(): boolean;
}

export interface TabsServices {
  commands: TabCommands;
  /** Asks a question; resolves with whether it was confirmed. */
  ask(question: Question): Promise<boolean>;
  warn(title: string, text: string): void;
  /** Closes the window (its last tab has closed). */
  closeWindow(): void;
  readSetting(key: 'terminal.closeOnExit' | 'terminal.fontSize'): unknown;
  setFontSize(size: number): void;
}

export class TerminalTabs {
  readonly tabs = signal<readonly TerminalTab[]>([]);
  readonly activeKey = signal<string | null>(null);
  private readonly seen = new Set<string>();
  private readonly views = new Map<string, TabView>();
  private closed = false;

  constructor(private readonly services: TabsServices) {}

  get active(): TerminalTab | null {
    const key = this.activeKey.value;
    return this.tabs.value.find((tab) => tab.key === key) ?? null;
  }

  /**
   * Opens a tab for a window request: a request with a nonce seen before is
   * ignored, a new one opens a tab, and a window without tabs opens a shell.
   */
  openRequest(request: unknown): void {
    const fields = request !== null && typeof request === 'object' ? (request as Record<string, unknown>) : null;
    const nonce = fields?.nonce;
    if (fields && typeof nonce === 'string' && !this.seen.has(nonce)) {
      this.seen.add(nonce);
      const text = (key: string) => (typeof fields[key] === 'string' ? (fields[key] as string) : null);
      this.open({ cwd: text('cwd'), appId: text('appId'), file: text('file'), title: text('title') });
      return;
    }
    if (this.tabs.peek().length === 0) this.open({});
  }

  /** Opens a new tab and makes it active; a shell tab without a folder starts in the active tab's. */
  open(request: TabRequest): TerminalTab {
    const isApp = typeof request.appId === 'string' && request.appId !== '';
    const cwd = request.cwd ?? (isApp ? null : (this.active?.cwd ?? null));
    const tab = new TerminalTab(
      { ...request, cwd },
      {
        commands: this.services.commands,
        closeOnExit: () => this.services.readSetting('terminal.closeOnExit') !== false,
        warn: (title, text) => this.services.warn(title, text),
        close: (which) => this.dispose(which),
      },
    );
    batch(() => {
      this.tabs.value = [...this.tabs.peek(), tab];
      this.activeKey.value = tab.key;
    });
    return tab;
  }

  select(key: string): void {
    if (this.tabs.peek().some((tab) => tab.key === key)) this.activeKey.value = key;
  }

  /** Moves to the next or previous tab, wrapping. */
  step(by: 1 | -1): void {
    const tabs = this.tabs.peek();
    if (tabs.length === 0) return;
    const index = tabs.findIndex((tab) => tab.key === this.activeKey.peek());
    const next = (((index + by) % tabs.length) + tabs.length) % tabs.length;
    this.activeKey.value = tabs[next]!.key;
  }

  setView(key: string, view: TabView | null): void {
    if (view) this.views.set(key, view);
    else this.views.delete(key);
  }

  view(tab: TerminalTab): TabView | undefined {
    return this.views.get(tab.key);
  }

  /** Closes a tab, asking first when a program runs in it; resolves with whether it closed. */
  async close(tab: TerminalTab): Promise<boolean> {
    const busy = await tab.busyWith();
    if (busy !== null) {
      const ok = await this.services.ask({
        title: t.closeTabTitle(tab.title),
        body: [{ strong: busy }, t.closeTabBody],
        confirm: t.closeTab,
        danger: true,
      });
      if (!ok) return false;
    }
    this.dispose(tab);
    return true;
  }

  /** Removes a tab without asking; the last tab closes the window. */
  dispose(tab: TerminalTab): void {
    const tabs = this.tabs.peek();
    const index = tabs.indexOf(tab);
    tab.dispose();
    this.views.delete(tab.key);
    if (index < 0) return;
    const left = tabs.filter((other) => other !== tab);
    batch(() => {
      this.tabs.value = left;
      if (this.activeKey.peek() === tab.key) {
        this.activeKey.value = left[Math.min(index, left.length - 1)]?.key ?? null;
      }
    });
    if (left.length === 0 && !this.closed) {
      this.closed = true;
      this.services.closeWindow();
    }
  }

  /** The window's close guard: asks when any tab is busy with a program. */
  async mayCloseWindow(): Promise<boolean> {
    const names = (await Promise.all(this.tabs.peek().map((tab) => tab.busyWith()))).filter(
      (name): name is string => name !== null,
    );
    if (names.length === 0) return true;
    const distinct = [...new Set(names)];
    return this.services.ask({
      title: t.closeWindowTitle,
      body: [
        distinct.length === 1 ? t.closeWindowOne : t.closeWindowMany(distinct.length),
        `${t.closeWindowRunning} `,
        { strong: distinct.join(', ') },
        t.closeWindowTail,
      ],
      confirm: t.closeWindow,
      danger: true,
    });
  }

  /** Disposes every tab (the window has closed). */
  disposeAll(): void {
    this.closed = true;
    for (const tab of this.tabs.peek()) tab.dispose();
    this.views.clear();
    this.tabs.value = [];
  }

  /**
   * Pastes text into a tab: nothing once it has ended; several lines ask
   * first unless the program has bracketed paste on.
   */
  async paste(tab: TerminalTab, raw: string): Promise<void> {
    if (tab.hasEnded || raw === '') return;
    const text = pasteText(raw);
    const view = this.views.get(tab.key);
    if (!view) return;
    if (hasSeveralLines(text) && !view.bracketedPaste()) {
      const ok = await this.services.ask({
        title: t.pasteTitle,
        body: [t.pasteBody],
        preview: pastePreview(text),
        confirm: t.pasteConfirm,
        danger: false,
      });
      if (!ok) return;
    }
    if (tab.isDisposed || tab.hasEnded) return;
    view.paste(text);
    view.focus();
  }

  /** Types a line into a tab as plain keys, only while it runs. */
  type(tab: TerminalTab, text: string, run: boolean): boolean {
    if (!tab.running) return false;
    tab.input(run ? `${text}\r` : text);
    this.views.get(tab.key)?.focus();
    return true;
  }

  /** One step of the font size, stored in the setting every tab follows. */
  stepFont(action: 'fontLarger' | 'fontSmaller' | 'fontReset'): void {
    const size = Number(this.services.readSetting('terminal.fontSize'));
    this.services.setFontSize(steppedFontSize(size, action));
  }
}
