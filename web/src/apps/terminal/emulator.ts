// The emulator of one tab: xterm.js with its fit, search, Unicode 11 and
// web-links add-ons (DOM renderer), its options from the settings and its
// theme from the desktop's accent colours.

import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon, type ISearchOptions } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import type { TabEmulator } from './tab';
import type { TabView } from './tabs';

export const FONT_FAMILY = "'JetBrains Mono Variable', 'JetBrains Mono', ui-monospace, 'DejaVu Sans Mono', monospace";
export const LINE_HEIGHT = 1.2;

export type CursorStyle = 'bar' | 'block' | 'underline';

export interface EmulatorOptions {
  fontSize: number;
  cursorStyle: CursorStyle;
  scrollback: number;
}

const ANSI = {
  black: '#2a2836',
  red: '#f87171',
  green: '#4ade80',
  yellow: '#facc15',
  blue: '#60a5fa',
  magenta: '#c084fc',
  cyan: '#22d3ee',
  white: '#d4d2e0',
  brightBlack: '#5d5a6e',
  brightRed: '#fca5a5',
  brightGreen: '#86efac',
  brightYellow: '#fde68a',
  brightBlue: '#93c5fd',
  brightMagenta: '#e9d5ff',
  brightCyan: '#67e8f9',
  brightWhite: '#ffffff',
};

/** Three numbers separated by spaces or commas as an RGB triple; the fallback when the text is not one. */
export function rgbTriple(text: string | null | undefined, fallback: readonly [number, number, number]): [number, number, number] {
  const parts = (text ?? '')
    .trim()
    .split(/[\s,]+/)
    .filter((part) => part !== '')
    .map(Number);
  if (parts.length === 3 && parts.every((n) => Number.isFinite(n))) return [parts[0]!, parts[1]!, parts[2]!];
  return [...fallback];
}

/** The emulator's theme from the values of `--accent-soft` and `--accent`. */
export function terminalTheme(accentSoft: string | null, accent: string | null): ITheme {
  const [sr, sg, sb] = rgbTriple(accentSoft, [196, 181, 253]);
  const [ar, ag, ab] = rgbTriple(accent, [167, 139, 250]);
  return {
    background: 'rgba(0, 0, 0, 0)',
    foreground: '#e4e2ee',
    cursor: `rgb(${sr}, ${sg}, ${sb})`,
    cursorAccent: '#0b0a10',
    selectionBackground: `rgba(${ar}, ${ag}, ${ab}, 0.38)`,
    selectionInactiveBackground: `rgba(${ar}, ${ag}, ${ab}, 0.2)`,
    ...ANSI,
  };
}

/** The theme from the document's current accent variables. */
export function documentTheme(): ITheme {
  const style = getComputedStyle(document.documentElement);
  return terminalTheme(style.getPropertyValue('--accent-soft'), style.getPropertyValue('--accent'));
}

/** The search highlights of the find bar. */
export const SEARCH_DECORATIONS: NonNullable<ISearchOptions['decorations']> = {
  matchBackground: '#3b3949',
  matchBorder: '#5d5a6e',
  matchOverviewRuler: '#5d5a6e',
  activeMatchBackground: '#7c3aed',
  activeMatchBorder: '#c4b5fd',
  activeMatchColorOverviewRuler: '#c4b5fd',
};

export interface LinkHandlers {
  open(event: MouseEvent, uri: string): void;
  hover(event: MouseEvent): void;
  leave(): void;
}

/** One tab's emulator, opened into an element. */
export class Emulator implements TabEmulator, TabView {
  readonly term: Terminal;
  readonly search = new SearchAddon();
  private readonly fitAddon = new FitAddon();

  constructor(options: EmulatorOptions, links: LinkHandlers) {
    this.term = new Terminal({
      fontFamily: FONT_FAMILY,
      fontSize: options.fontSize,
      lineHeight: LINE_HEIGHT,
      cursorBlink: true,
      cursorStyle: options.cursorStyle,
      cursorInactiveStyle: 'outline',
      scrollback: options.scrollback,
      allowTransparency: true,
      drawBoldTextInBrightColors: false,
      minimumContrastRatio: 1,
      rightClickSelectsWord: false,
      // The Unicode 11 widths are a proposed API of the emulator.
      allowProposedApi: true,
      theme: documentTheme(),
    });
    this.term.loadAddon(this.fitAddon);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = '11';
    this.term.loadAddon(
      new WebLinksAddon((event, uri) => links.open(event, uri), {
        hover: (event) => links.hover(event),
        leave: () => links.leave(),
      }),
    );
  }

  open(element: HTMLElement): void {
    this.term.open(element);
    this.fit();
  }

  fit(): void {
    try {
      this.fitAddon.fit();
    } catch {
      // An area without a size yet (hidden) keeps the emulator's size.
    }
  }

  get cols(): number {
    return this.term.cols;
  }

  get rows(): number {
    return this.term.rows;
  }

  write(data: string, drawn?: () => void): void {
    this.term.write(data, drawn);
  }

  reset(): void {
    this.term.reset();
  }

  atLineStart(): boolean {
    return this.term.buffer.active.cursorX === 0;
  }

  paste(text: string): void {
    this.term.paste(text);
  }

  focus(): void {
    this.term.focus();
  }

  bracketedPaste(): boolean {
    return this.term.modes.bracketedPasteMode;
  }

  /** Applies changed settings; returns whether the size of the text changed. */
  setOptions(options: EmulatorOptions): boolean {
    const o = this.term.options;
    const resized = o.fontSize !== options.fontSize;
    if (resized) o.fontSize = options.fontSize;
    if (o.cursorStyle !== options.cursorStyle) o.cursorStyle = options.cursorStyle;
    if (o.scrollback !== options.scrollback) o.scrollback = options.scrollback;
    return resized;
  }

  applyTheme(): void {
    this.term.options.theme = documentTheme();
  }

  dispose(): void {
    this.term.dispose();
  }
}
