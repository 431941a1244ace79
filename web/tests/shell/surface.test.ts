// The desktop surface's rules: the menu's cycles and placement, icon sizes
// and list, the calendar's month, and when the widgets give way.

import { describe, expect, it } from 'vitest';
import {
  desktopItems,
  iconSize,
  menuPosition,
  monthGrid,
  nextAccent,
  nextWallpaper,
  shiftMonth,
  widgetsHidden,
} from '../../src/shell/desktop/surface';
import { keepsOwnMenu } from '../../src/shell/Desktop';

describe('desktop menu', () => {
  it.each([
    [undefined, 'nebula'],
    ['aurora', 'nebula'],
    ['dune', 'plain'],
    ['plain', 'aurora'],
    ['theme', 'aurora'],
    ['sunset', 'aurora'],
    [3, 'aurora'],
  ])('Next wallpaper from %s gives %s', (stored, next) => {
    expect(nextWallpaper(stored)).toBe(next);
  });

  it.each([
    [undefined, 'purple'],
    ['violet', 'purple'],
    ['cyan', 'violet'],
    ['theme', 'violet'],
  ])('Next accent colour from %s gives %s', (stored, next) => {
    expect(nextAccent(stored)).toBe(next);
  });

  it.each([
    [100, 200, { left: 100, top: 200 }],
    [1400, 880, { left: 1200, top: 620 }],
  ])('opens at (%s, %s) on a 1440 × 900 page at %o', (x, y, at) => {
    expect(menuPosition(x, y, 1440, 900)).toEqual(at);
  });

  it.each([
    ['<input>', true],
    ['<textarea>', true],
    ['<div data-selectable><span>x</span></div>', true],
    ['<div><span>x</span></div>', false],
  ])('the web view keeps its own menu in %s: %s', async (html, kept) => {
    const { Window } = await import('happy-dom');
    const page = new Window();
    page.document.body.innerHTML = html;
    const deepest = page.document.body.querySelector('span, input, textarea')!;
    expect(keepsOwnMenu(deepest as unknown as Element)).toBe(kept);
  });
});

describe('desktop icons', () => {
  it.each([
    ['small', { tile: 40, cell: 76 }],
    ['medium', { tile: 50, cell: 88 }],
    ['large', { tile: 62, cell: 104 }],
    ['huge', { tile: 50, cell: 88 }],
    [undefined, { tile: 50, cell: 88 }],
  ])('%s icons', (setting, size) => {
    expect(iconSize(setting)).toEqual(size);
  });

  it.each([
    [['files', 'claude'], ['files', 'claude']],
    [[], []],
    [['files', 3], ['a', 'b']],
    ['files', ['a', 'b']],
    [undefined, ['a', 'b']],
  ])('desktop.items %o lists %o', (setting, items) => {
    expect(desktopItems(setting, ['a', 'b'])).toEqual(items);
  });
});

describe('calendar', () => {
  it.each([
    [2025, 5, 6, 30],
    [2025, 8, 0, 30],
    [2024, 1, 3, 29],
    [2026, 11, 1, 31],
  ])('%s-%s starts after %s blanks and has %s days', (year, month, blanks, days) => {
    expect(monthGrid(year, month)).toEqual({ blanks, days });
  });

  it.each([
    [2025, 11, 1, { year: 2026, month: 0 }],
    [2025, 0, -1, { year: 2024, month: 11 }],
    [2025, 5, -18, { year: 2023, month: 11 }],
  ])('from %s-%s by %s', (year, month, offset, shifted) => {
    expect(shiftMonth(year, month, offset)).toEqual(shifted);
  });
});

describe('widgets', () => {
  it.each([
    [[], false],
    [[{ maximized: true, minimized: false }], true],
    [[{ maximized: true, minimized: true }], false],
    [[{ maximized: false, minimized: false }, { maximized: true, minimized: false }], true],
  ])('windows %o hide them: %s', (windows, hidden) => {
    expect(widgetsHidden(windows)).toBe(hidden);
  });
});
