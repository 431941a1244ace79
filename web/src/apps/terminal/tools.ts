// The rules of the Terminal window's tools that need no view: pasting, the
// keyboard shortcuts, the font-size steps and the command history filter.

/** The bracketed-paste markers; a pasted text never carries them to the program. */
const PASTE_MARKERS = /\x1b\[20[01]~/g;

/**
 * The text as it is pasted. The markers are removed: inside a bracketed
 * paste a copied end marker would end the paste early and run the rest as
 * typed commands.
 */
export function pasteText(text: string): string {
  return text.replace(PASTE_MARKERS, '');
}

/**
 * Whether a paste holds more than one line: CR LF and a lone CR count as a
 * line end as LF does (each runs a command), and trailing line ends do not.
 */
export function hasSeveralLines(text: string): boolean {
  const lines = text.replace(/\r\n?/g, '\n').replace(/\n+$/, '');
  return lines.includes('\n');
}

export const PASTE_PREVIEW_CHARS = 2000;

/** The preview of a paste: its first 2000 characters, then a line with "…" when longer. */
export function pastePreview(text: string): string {
  return text.length > PASTE_PREVIEW_CHARS ? `${text.slice(0, PASTE_PREVIEW_CHARS)}\n…` : text;
}

export type ShortcutAction =
  | 'copy'
  | 'paste'
  | 'newTab'
  | 'closeTab'
  | 'find'
  | 'history'
  | 'nextTab'
  | 'previousTab'
  | 'nextTabPage'
  | 'previousTabPage'
  | 'fontLarger'
  | 'fontSmaller'
  | 'fontReset';

export interface ShortcutKey {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey?: boolean;
}

/** The Ctrl+Shift shortcuts, by the physical key. */
const CTRL_SHIFT: Readonly<Record<string, ShortcutAction>> = {
  KeyC: 'copy',
  KeyV: 'paste',
  KeyT: 'newTab',
  KeyW: 'closeTab',
  KeyF: 'find',
  KeyH: 'history',
};

/** Keys that belong to the desktop (Ctrl+Space opens the launcher): the emulator leaves them alone. */
export function belongsToDesktop(key: ShortcutKey): boolean {
  return key.ctrlKey && key.code === 'Space';
}

/** The window's action for a key press, or null when the key belongs to the program. */
export function shortcutFor(key: ShortcutKey): ShortcutAction | null {
  if (key.key === 'Insert' && key.shiftKey && !key.ctrlKey && !key.altKey) return 'paste';
  if (!key.ctrlKey) return null;
  if (key.key === 'Tab' && !key.altKey) return key.shiftKey ? 'previousTab' : 'nextTab';
  if (key.shiftKey && !key.altKey) return CTRL_SHIFT[key.code] ?? null;
  if (key.shiftKey || key.altKey) return null;
  switch (key.key) {
    case 'PageDown':
      return 'nextTabPage';
    case 'PageUp':
      return 'previousTabPage';
    case '=':
    case '+':
      return 'fontLarger';
    case '-':
      return 'fontSmaller';
    case '0':
      return 'fontReset';
    default:
      return null;
  }
}

export const FONT_SIZE_DEFAULT = 13;
export const FONT_SIZE_MIN = 9;
export const FONT_SIZE_MAX = 28;

/** The font size after a step of the window's keys or menu. */
export function steppedFontSize(size: number, action: 'fontLarger' | 'fontSmaller' | 'fontReset'): number {
  if (action === 'fontReset') return FONT_SIZE_DEFAULT;
  const current = Number.isFinite(size) ? size : FONT_SIZE_DEFAULT;
  const next = action === 'fontLarger' ? current + 1 : current - 1;
  return Math.max(FONT_SIZE_MIN, Math.min(FONT_SIZE_MAX, Math.round(next)));
}

export const HISTORY_REQUEST = 1000;
export const HISTORY_SHOWN = 300;

/** The history lines matching a query: every word of it, ignoring case; at most 300, in the order given. */
export function matchHistory(lines: readonly string[], query: string, limit = HISTORY_SHOWN): string[] {
  const words = query.toLowerCase().split(/\s+/).filter((word) => word !== '');
  const out: string[] = [];
  for (const line of lines) {
    if (out.length >= limit) break;
    const lower = line.toLowerCase();
    if (words.every((word) => lower.includes(word))) out.push(line);
  }
  return out;
}

/** The index of the tab after (or before) the active one, wrapping. */
export function neighbourTab(count: number, active: number, step: 1 | -1): number {
  if (count <= 0) return -1;
  return (((active + step) % count) + count) % count;
}

export const LINK_TIP_OFFSET = { x: 12, y: 14 } as const;

/** Where the link tip stands in the view: 12 px right of and 14 px below the pointer, kept inside the view. */
export function linkTipPosition(
  pointer: { x: number; y: number },
  view: { width: number; height: number },
  tip: { width: number; height: number },
): { x: number; y: number } {
  return {
    x: Math.max(0, Math.min(pointer.x + LINK_TIP_OFFSET.x, view.width - tip.width)),
    y: Math.max(0, Math.min(pointer.y + LINK_TIP_OFFSET.y, view.height - tip.height)),
  };
}

/**
 * A click on a link: with Ctrl or Meta held it opens the address on the
 * host, and a failure is shown; a plain click does nothing.
 */
export function clickLink(
  event: { ctrlKey: boolean; metaKey: boolean },
  uri: string,
  open: (uri: string) => Promise<unknown>,
  failed: (failure: unknown) => void,
): boolean {
  if (!event.ctrlKey && !event.metaKey) return false;
  open(uri).catch(failed);
  return true;
}
