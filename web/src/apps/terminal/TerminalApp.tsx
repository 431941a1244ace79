// The Terminal window: tabs of real shells in the emulator, with the tab
// bar, the toolbar, the menus, the find bar, the command history panel and
// the status bar.

import { effect } from '@preact/signals';
import { Circle, History, LoaderCircle, MoreHorizontal, Plus, Search, SquareTerminal, X } from 'lucide-preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { openExternal } from '../../api/apps';
import { terminalCommands } from '../../api/terminal';
import { errorText, insideProgram } from '../../lib/bridge';
import { Badge, Button, Modal } from '../../lib/controls';
import { appearance, effectiveScrollback } from '../../shell/appearance';
import { showNotification } from '../../shell/notifications';
import { pluginStore } from '../../shell/plugins';
import { readSetting, settingsStore } from '../../shell/settings';
import type { PageProps } from '../../shell/windows/page';
import { windowStore } from '../../shell/windows/store';
import { Emulator, SEARCH_DECORATIONS, type CursorStyle, type EmulatorOptions } from './emulator';
import { HistoryPanel } from './HistoryPanel';
import { snippetSections } from './snippets';
import { Menu, separator, type MenuEntry } from './Menu';
import { baseName, folderLabel, homeShort, STATUS_POLL_MS, type TabCommands, type TerminalTab } from './tab';
import { TerminalTabs, type Question } from './tabs';
import { terminalTexts as t } from './texts';
import { belongsToDesktop, clickLink, linkTipPosition, shortcutFor, type ShortcutAction } from './tools';
import './terminal.css';

/** The room the link tip takes, to keep it inside the view. */
const LINK_TIP_SIZE = { width: 160, height: 22 };

/** How long after an accent change the tabs take the new colours. */
export const THEME_DELAY_MS = 30;

const commands = terminalCommands as unknown as TabCommands;

function cursorStyle(value: unknown): CursorStyle {
  return value === 'block' || value === 'underline' ? value : 'bar';
}

/** The emulator options from the settings now. */
function currentOptions(): EmulatorOptions {
  const size = Number(settingsStore.read('terminal.fontSize'));
  const lines = Number(settingsStore.read('terminal.scrollback'));
  return {
    fontSize: Number.isFinite(size) ? size : 13,
    cursorStyle: cursorStyle(settingsStore.read('terminal.cursorStyle')),
    scrollback: effectiveScrollback(Number.isFinite(lines) ? lines : 10000, appearance.light.value),
  };
}

/** Puts text on the clipboard: the page's clipboard, else a hidden text area and the copy command. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Try the older road below.
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } finally {
    area.remove();
  }
  if (!copied) throw new Error(t.clipboardMissing);
}

interface Asked {
  question: Question;
  answer: (ok: boolean) => void;
}

interface OpenMenu {
  kind: 'context' | 'more';
  x: number;
  y: number;
}

/** A tab's label in the bar: its state mark, title and folder. */
function TabMark({ tab }: { tab: TerminalTab }) {
  if (tab.state === 'starting') return <LoaderCircle size={12} class="term-tab__spinner" aria-hidden="true" />;
  if (tab.state === 'exited' || tab.state === 'failed') {
    const clean = tab.state === 'exited' && tab.exitCode === 0;
    return <Circle size={8} class={clean ? 'term-tab__dot is-clean' : 'term-tab__dot is-failed'} aria-hidden="true" />;
  }
  if (tab.foreground || tab.isApp) return <span class="term-tab__pulse" aria-hidden="true" />;
  return <SquareTerminal size={12} aria-hidden="true" />;
}

function TabButton({ tab, active, onSelect, onClose }: { tab: TerminalTab; active: boolean; onSelect: () => void; onClose: () => void }) {
  // Reading the revision redraws the button when the tab changes.
  void tab.revision.value;
  const folder = tab.foreground ? null : folderLabel(tab.cwd);
  return (
    <div
      class={`term-tab${active ? ' is-active' : ''}`}
      role="tab"
      aria-selected={active}
      data-tab={tab.key}
      data-state={tab.state}
      onClick={onSelect}
      onAuxClick={(event) => {
        if (event.button === 1) {
          event.preventDefault();
          onClose();
        }
      }}
    >
      <TabMark tab={tab} />
      <span class="term-tab__title">{tab.title}</span>
      {folder && <span class="term-tab__folder">{folder}</span>}
      <button
        type="button"
        class="term-tab__close"
        aria-label={t.closeTabButton}
        title={t.closeTabButton}
        onClick={(event) => {
          event.stopPropagation();
          onClose();
        }}
      >
        <X size={12} />
      </button>
    </div>
  );
}

interface PaneContext {
  model: TerminalTabs;
  emulators: Map<string, Emulator>;
  onKey: (tab: TerminalTab, event: KeyboardEvent) => boolean;
  onMenu: (x: number, y: number) => void;
  openLink: (event: MouseEvent, uri: string) => void;
}

/** One tab's area: the emulator, opened on first display. */
function TabPane({ tab, active, context }: { tab: TerminalTab; active: boolean; context: PaneContext }) {
  const area = useRef<HTMLDivElement>(null);
  const emulator = useRef<Emulator | null>(null);
  const [tip, setTip] = useState<{ x: number; y: number } | null>(null);

  useEffect(() => {
    if (!active) return;
    const current = emulator.current;
    if (current) {
      const frame = requestAnimationFrame(() => {
        current.fit();
        current.focus();
      });
      return () => cancelAnimationFrame(frame);
    }
    let gone = false;
    const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
    const loaded = fonts ? fonts.load(`${currentOptions().fontSize}px 'JetBrains Mono Variable'`).catch(() => null) : Promise.resolve(null);
    void loaded.then(() => {
      const element = area.current;
      if (gone || tab.isDisposed || !element || emulator.current) return;
      const made = new Emulator(currentOptions(), {
        open: (event, uri) => void context.openLink(event, uri),
        hover: (event) => {
          const box = element.getBoundingClientRect();
          setTip(linkTipPosition({ x: event.clientX - box.left, y: event.clientY - box.top }, box, LINK_TIP_SIZE));
        },
        leave: () => setTip(null),
      });
      emulator.current = made;
      context.emulators.set(tab.key, made);
      made.open(element);
      const term = made.term;
      term.onData((data) => tab.input(data, false));
      term.onBinary((data) => tab.input(data, true));
      term.onTitleChange((title) => tab.setProgramTitle(title));
      term.onResize(() => tab.resized());
      term.onSelectionChange(() => {
        if (settingsStore.read('terminal.copyOnSelect') === true && term.hasSelection()) {
          copyText(term.getSelection()).catch(() => undefined);
        }
      });
      term.attachCustomKeyEventHandler((event) => context.onKey(tab, event));
      context.model.setView(tab.key, made);
      void tab.attach(made);
      made.focus();
    });
    return () => {
      gone = true;
    };
  }, [active]);

  useEffect(() => {
    const element = area.current;
    if (!element) return;
    // A paste on the view (the middle mouse button) goes the way of every paste.
    const onPaste = (event: ClipboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      void context.model.paste(tab, event.clipboardData?.getData('text/plain') ?? '');
    };
    const onContextMenu = (event: MouseEvent) => {
      event.preventDefault();
      event.stopPropagation();
      context.onMenu(event.clientX, event.clientY);
    };
    element.addEventListener('paste', onPaste, true);
    element.addEventListener('contextmenu', onContextMenu);
    let frame = 0;
    const observer =
      typeof ResizeObserver === 'undefined'
        ? null
        : new ResizeObserver(() => {
            if (frame) return;
            frame = requestAnimationFrame(() => {
              frame = 0;
              if (element.offsetParent !== null) emulator.current?.fit();
            });
          });
    observer?.observe(element);
    return () => {
      element.removeEventListener('paste', onPaste, true);
      element.removeEventListener('contextmenu', onContextMenu);
      observer?.disconnect();
      if (frame) cancelAnimationFrame(frame);
      context.emulators.delete(tab.key);
      emulator.current?.dispose();
      emulator.current = null;
    };
  }, []);

  return (
    <div class={`term-pane${active ? ' is-active' : ''}`} data-pane={tab.key}>
      <div ref={area} class="term-pane__area" />
      {tip && (
        <div class="term-link-tip" style={{ left: `${tip.x}px`, top: `${tip.y}px` }}>
          {t.linkTip}
        </div>
      )}
    </div>
  );
}

interface SearchCount {
  index: number;
  count: number;
}

function FindBar({ emulator, onClose }: { emulator: Emulator | undefined; onClose: () => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [query, setQuery] = useState('');
  const [count, setCount] = useState<SearchCount | null>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  useEffect(() => {
    if (!emulator) return;
    const listener = emulator.search.onDidChangeResults(({ resultIndex, resultCount }) =>
      setCount({ index: resultIndex, count: resultCount }),
    );
    return () => listener.dispose();
  }, [emulator]);
  const find = (text: string, backwards: boolean, incremental: boolean) => {
    if (!emulator) return;
    if (text === '') {
      emulator.search.clearDecorations();
      setCount(null);
      return;
    }
    const options = { incremental, decorations: SEARCH_DECORATIONS };
    const found = backwards ? emulator.search.findPrevious(text, options) : emulator.search.findNext(text, options);
    if (!found) setCount({ index: -1, count: 0 });
  };
  const counter = count === null ? '' : count.count === 0 ? t.findNone : `${count.index + 1}/${count.count}`;
  return (
    <div class="term-find glass-strong" role="search">
      <input
        ref={input}
        class="term-find__input"
        placeholder={t.findPlaceholder}
        aria-label={t.findPlaceholder}
        value={query}
        onInput={(event) => {
          const text = (event.target as HTMLInputElement).value;
          setQuery(text);
          find(text, false, true);
        }}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            find(query, event.shiftKey, false);
          } else if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            onClose();
          }
        }}
      />
      <span class="term-find__count" data-field="find-count">
        {counter}
      </span>
      <button type="button" class="term-icon-button" aria-label={t.findPrevious} title={t.findPrevious} onClick={() => find(query, true, false)}>
        ‹
      </button>
      <button type="button" class="term-icon-button" aria-label={t.findNext} title={t.findNext} onClick={() => find(query, false, false)}>
        ›
      </button>
      <button type="button" class="term-icon-button" aria-label={t.findClose} title={t.findClose} onClick={onClose}>
        <X size={12} />
      </button>
    </div>
  );
}

function StatusBar({ tab }: { tab: TerminalTab | null }) {
  if (tab) void tab.revision.value;
  return (
    <footer class="term-status">
      {tab?.info && <span class="term-status__shell">{baseName(tab.info.shell)}</span>}
      {tab?.cwd && <span class="term-status__cwd">{homeShort(tab.cwd)}</span>}
      {tab?.state === 'exited' && <span class="term-status__exited">{t.pressRToRestart}</span>}
      <span class="term-status__user" title={t.yourUserTip}>
        {t.yourUser}
      </span>
      {!insideProgram && <Badge tone="accent">{t.designPreview}</Badge>}
    </footer>
  );
}

function QuestionDialog({ asked, onAnswer }: { asked: Asked; onAnswer: (ok: boolean) => void }) {
  const { question } = asked;
  return (
    <Modal
      title={question.title}
      tone={question.danger ? 'danger' : 'neutral'}
      onClose={() => onAnswer(false)}
      actions={
        <>
          <Button onClick={() => onAnswer(false)}>{t.cancel}</Button>
          <Button variant={question.danger ? 'danger' : 'primary'} class="q-button--primary" onClick={() => onAnswer(true)}>
            {question.confirm}
          </Button>
        </>
      }
    >
      <p class="term-question__body">
        {question.body.map((part, index) => (typeof part === 'string' ? part : <strong key={index}>{part.strong}</strong>))}
      </p>
      {question.preview !== undefined && <pre class="term-question__preview">{question.preview}</pre>}
    </Modal>
  );
}

export function TerminalApp({ winId, props }: PageProps) {
  const [asked, setAsked] = useState<Asked | null>(null);
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const queue = useRef<Asked[]>([]);

  const ask = (question: Question) =>
    new Promise<boolean>((resolve) => {
      const entry: Asked = { question, answer: resolve };
      queue.current.push(entry);
      if (queue.current.length === 1) setAsked(entry);
    });
  const answer = (ok: boolean) => {
    const entry = queue.current.shift();
    entry?.answer(ok);
    setAsked(queue.current[0] ?? null);
  };

  const model = useMemo(
    () =>
      new TerminalTabs({
        commands,
        ask,
        warn: (title, text) => showNotification(title, text, 'warning'),
        closeWindow: () => windowStore.close(winId),
        readSetting: (key) => readSetting(key),
        setFontSize: (size) => void settingsStore.set('terminal.fontSize', size),
      }),
    [],
  );
  const emulators = useMemo(() => new Map<string, Emulator>(), []);

  // Each request in the props opens its tab; a window without tabs opens a shell.
  useEffect(() => model.openRequest(props.request), [props.request]);

  useEffect(() => {
    windowStore.setCloseGuard(winId, () => model.mayCloseWindow());
    return () => {
      windowStore.setCloseGuard(winId, null);
      model.disposeAll();
    };
  }, []);

  // The active tab's status, while inside the program.
  useEffect(() => {
    if (!insideProgram) return;
    const timer = setInterval(() => void model.active?.refreshStatus(), STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  // Changed settings reach every tab at once; the accent 30 ms after it changes.
  useEffect(() => {
    let first = true;
    const stopOptions = effect(() => {
      const options = currentOptions();
      if (first) return;
      for (const emulator of emulators.values()) if (emulator.setOptions(options)) requestAnimationFrame(() => emulator.fit());
    });
    first = false;
    let themeTimer: ReturnType<typeof setTimeout> | null = null;
    let firstTheme = true;
    const stopTheme = effect(() => {
      settingsStore.read('appearance.accent');
      settingsStore.read('appearance.theme');
      if (firstTheme) return;
      if (themeTimer !== null) clearTimeout(themeTimer);
      themeTimer = setTimeout(() => {
        for (const emulator of emulators.values()) emulator.applyTheme();
      }, THEME_DELAY_MS);
    });
    firstTheme = false;
    return () => {
      stopOptions();
      stopTheme();
      if (themeTimer !== null) clearTimeout(themeTimer);
    };
  }, []);

  const tabs = model.tabs.value;
  const active = model.active;
  if (active) void active.revision.value;
  const activeEmulator = active ? emulators.get(active.key) : undefined;

  const focusActive = () => {
    const tab = model.active;
    if (tab) model.view(tab)?.focus();
  };

  const copySelection = async () => {
    const emulator = model.active ? emulators.get(model.active.key) : undefined;
    if (!emulator || !emulator.term.hasSelection()) return;
    try {
      await copyText(emulator.term.getSelection());
    } catch {
      showNotification(t.copyFailed, t.clipboardMissing, 'warning');
    }
  };

  const pasteClipboard = async () => {
    const tab = model.active;
    if (!tab) return;
    let text: string;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      showNotification(t.readFailed, t.readFailedHint, 'warning');
      return;
    }
    if (text !== '') await model.paste(tab, text);
  };

  const newTab = () => model.open({});

  const run = (action: ShortcutAction): boolean => {
    switch (action) {
      case 'copy':
        void copySelection();
        return true;
      case 'paste':
        void pasteClipboard();
        return true;
      case 'newTab':
        newTab();
        return true;
      case 'closeTab':
        if (model.active) void model.close(model.active);
        return true;
      case 'find':
        setFindOpen(true);
        return true;
      case 'history':
        setHistoryOpen((open) => !open);
        return true;
      case 'nextTabPage':
      case 'previousTabPage':
        if (model.tabs.peek().length < 2) return false;
        model.step(action === 'nextTabPage' ? 1 : -1);
        return true;
      case 'nextTab':
      case 'previousTab':
        model.step(action === 'nextTab' ? 1 : -1);
        return true;
      case 'fontLarger':
      case 'fontSmaller':
      case 'fontReset':
        model.stepFont(action);
        return true;
    }
  };

  const context: PaneContext = {
    model,
    emulators,
    onKey: (_tab, event) => {
      // Left to bubble up to the desktop's own keys.
      if (belongsToDesktop(event)) return false;
      const action = shortcutFor(event);
      if (!action) return true;
      if (event.type !== 'keydown') return false;
      if (!run(action)) return true;
      event.preventDefault();
      event.stopPropagation();
      return false;
    },
    onMenu: (x, y) => setMenu({ kind: 'context', x, y }),
    openLink: (event, uri) =>
      clickLink(event, uri, openExternal, (failure) => showNotification(t.linkFailed, errorText(failure), 'error')),
  };

  const fontSize = Number(settingsStore.read('terminal.fontSize'));
  const closeOnExit = settingsStore.read('terminal.closeOnExit') !== false;

  // Snippets go through the tab's paste: a command of several lines meets its question first.
  const pluginSections = (): MenuEntry[] =>
    snippetSections(pluginStore.plugins.value, active?.running === true, (command) => {
      if (active) void model.paste(active, command);
    });

  const contextEntries = (): MenuEntry[] => {
    const emulator = active ? emulators.get(active.key) : undefined;
    return [
      { kind: 'item', label: t.copy, hint: t.hints.copy, disabled: !emulator?.term.hasSelection(), run: () => void copySelection() },
      { kind: 'item', label: t.paste, hint: t.hints.paste, disabled: !active?.running, run: () => void pasteClipboard() },
      { kind: 'item', label: t.selectAll, run: () => emulator?.term.selectAll() },
      separator,
      { kind: 'item', label: t.find, hint: t.hints.find, run: () => setFindOpen(true) },
      { kind: 'item', label: t.commandHistory, hint: t.hints.history, run: () => setHistoryOpen(true) },
      { kind: 'item', label: t.clearScrollback, run: () => emulator?.term.clear() },
      separator,
      { kind: 'item', label: t.newTabItem, hint: t.hints.newTab, run: newTab },
      {
        kind: 'item',
        label: t.openInFiles,
        disabled: !active?.cwd,
        run: () => active?.cwd && void windowStore.open('files', { path: active.cwd }),
      },
      {
        kind: 'item',
        label: active?.isApp ? t.restartProgram : t.restartShell,
        run: () => active && void active.restart(),
      },
      ...pluginSections(),
    ];
  };

  const moreEntries = (): MenuEntry[] => [
    { kind: 'heading', label: t.textSize(fontSize) },
    { kind: 'item', label: t.larger, hint: t.hints.larger, run: () => model.stepFont('fontLarger') },
    { kind: 'item', label: t.smaller, hint: t.hints.smaller, run: () => model.stepFont('fontSmaller') },
    { kind: 'item', label: t.reset, hint: t.hints.reset, run: () => model.stepFont('fontReset') },
    separator,
    {
      kind: 'item',
      label: closeOnExit ? t.keepTab : t.closeTabOnExit,
      run: () => void settingsStore.set('terminal.closeOnExit', !closeOnExit),
    },
    { kind: 'item', label: t.terminalSettings, run: () => void windowStore.open('settings', { section: 'terminal' }) },
    ...pluginSections(),
  ];

  return (
    <div class="term" data-window={winId}>
      <div class="term-bar">
        <div class="term-tabs" role="tablist" aria-label={t.tabs}>
          {tabs.map((tab) => (
            <TabButton
              key={tab.key}
              tab={tab}
              active={tab === active}
              onSelect={() => model.select(tab.key)}
              onClose={() => void model.close(tab)}
            />
          ))}
          <button type="button" class="term-icon-button term-new-tab" aria-label={t.newTab} title={t.newTab} onClick={newTab}>
            <Plus size={14} />
          </button>
        </div>
        <div class="term-tools">
          <button
            type="button"
            class={`term-icon-button${findOpen ? ' is-on' : ''}`}
            aria-label={t.findToggle}
            title={t.findToggle}
            aria-pressed={findOpen}
            onClick={() => setFindOpen((open) => !open)}
          >
            <Search size={14} />
          </button>
          <button
            type="button"
            class={`term-icon-button${historyOpen ? ' is-on' : ''}`}
            aria-label={t.historyToggle}
            title={t.historyToggle}
            aria-pressed={historyOpen}
            onClick={() => setHistoryOpen((open) => !open)}
          >
            <History size={14} />
          </button>
          <button
            type="button"
            class="term-icon-button"
            aria-label={t.more}
            title={t.more}
            onClick={(event) => setMenu({ kind: 'more', x: event.clientX - 200, y: event.clientY + 12 })}
          >
            <MoreHorizontal size={14} />
          </button>
        </div>
      </div>
      <div class="term-body">
        <div class="term-panes">
          {tabs.map((tab) => (
            <TabPane key={tab.key} tab={tab} active={tab === active} context={context} />
          ))}
          {findOpen && (
            <FindBar
              key={active?.key}
              emulator={activeEmulator}
              onClose={() => {
                activeEmulator?.search.clearDecorations();
                setFindOpen(false);
                focusActive();
              }}
            />
          )}
        </div>
        {historyOpen && (
          <HistoryPanel
            load={(limit) => terminalCommands.history(limit)}
            clear={() => terminalCommands.historyClear()}
            onDrive={settingsStore.read('terminal.historyOnDrive') !== false}
            type={(line, runIt) => {
              const tab = model.active;
              if (tab) model.type(tab, line, runIt);
            }}
            ask={ask}
            fail={(title, text) => showNotification(title, text, 'error')}
            onClose={() => {
              setHistoryOpen(false);
              focusActive();
            }}
          />
        )}
      </div>
      <StatusBar tab={active} />
      {menu && (
        <Menu
          label={menu.kind === 'more' ? t.more : t.tabs}
          entries={menu.kind === 'more' ? moreEntries() : contextEntries()}
          x={menu.x}
          y={menu.y}
          width={menu.kind === 'more' ? 220 : 228}
          onClose={() => {
            setMenu(null);
            focusActive();
          }}
        />
      )}
      {asked && <QuestionDialog asked={asked} onAnswer={answer} />}
    </div>
  );
}
