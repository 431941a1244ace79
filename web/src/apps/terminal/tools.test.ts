// The Terminal window's view-free rules: which keys are shortcuts, the
// history filter, the link tip's place and what a click on a link does.

import { describe, expect, it } from 'vitest';
import { folderLabel } from './tab';
import { belongsToDesktop, clickLink, linkTipPosition, matchHistory, shortcutFor, type ShortcutKey } from './tools';

const key = (key: string, code: string, mods: Partial<ShortcutKey> = {}): ShortcutKey => ({
  key,
  code,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});
const ctrl = { ctrlKey: true };
const ctrlShift = { ctrlKey: true, shiftKey: true };

describe('shortcutFor', () => {
  it('matches the window shortcuts and leaves every other key to the program', () => {
    const cases: [string, ShortcutKey, string | null][] = [
      ['Ctrl+Shift+C', key('C', 'KeyC', ctrlShift), 'copy'],
      // Matched by the physical key, whatever the layout makes of it.
      ['Ctrl+Shift+C on another layout', key('J', 'KeyC', ctrlShift), 'copy'],
      ['Ctrl+Shift+V', key('V', 'KeyV', ctrlShift), 'paste'],
      ['Shift+Insert', key('Insert', 'Insert', { shiftKey: true }), 'paste'],
      ['Ctrl+Shift+T', key('T', 'KeyT', ctrlShift), 'newTab'],
      ['Ctrl+Shift+W', key('W', 'KeyW', ctrlShift), 'closeTab'],
      ['Ctrl+Shift+F', key('F', 'KeyF', ctrlShift), 'find'],
      ['Ctrl+Shift+H', key('H', 'KeyH', ctrlShift), 'history'],
      ['Ctrl+Alt+Shift+C needs Alt up', key('C', 'KeyC', { ...ctrlShift, altKey: true }), null],
      ['Ctrl+PageDown', key('PageDown', 'PageDown', ctrl), 'nextTabPage'],
      ['Ctrl+PageUp', key('PageUp', 'PageUp', ctrl), 'previousTabPage'],
      ['Ctrl+Shift+PageDown needs Shift up', key('PageDown', 'PageDown', ctrlShift), null],
      ['Ctrl+Tab', key('Tab', 'Tab', ctrl), 'nextTab'],
      ['Ctrl+Shift+Tab', key('Tab', 'Tab', ctrlShift), 'previousTab'],
      ['Ctrl+=', key('=', 'Equal', ctrl), 'fontLarger'],
      ['Ctrl++ on the keypad', key('+', 'NumpadAdd', ctrl), 'fontLarger'],
      ['Ctrl+-', key('-', 'Minus', ctrl), 'fontSmaller'],
      ['Ctrl+0', key('0', 'Digit0', ctrl), 'fontReset'],
      ['Ctrl+Alt+0 needs Alt up', key('0', 'Digit0', { ctrlKey: true, altKey: true }), null],
      ['Ctrl+C goes to the program', key('c', 'KeyC', ctrl), null],
      ['Ctrl+D goes to the program', key('d', 'KeyD', ctrl), null],
      ['a plain letter', key('a', 'KeyA'), null],
      ['Insert without Shift', key('Insert', 'Insert'), null],
    ];
    for (const [name, pressed, action] of cases) expect(shortcutFor(pressed), name).toBe(action);
  });

  it('leaves Ctrl+Space to the desktop, on any layout', () => {
    expect(belongsToDesktop(key(' ', 'Space', ctrl))).toBe(true);
    expect(belongsToDesktop(key(' ', 'Space', ctrlShift))).toBe(true);
    expect(belongsToDesktop(key(' ', 'Space'))).toBe(false);
    expect(belongsToDesktop(key('c', 'KeyC', ctrl))).toBe(false);
  });
});

describe('matchHistory', () => {
  it('keeps lines holding every word of the query, ignoring case, in the order given', () => {
    const lines = ['git status', 'Git Log --oneline', 'npm test', 'git commit -m "fix LOG"', 'ls'];
    const cases: [string, string[]][] = [
      ['', lines],
      ['GIT', ['git status', 'Git Log --oneline', 'git commit -m "fix LOG"']],
      ['  log   git ', ['Git Log --oneline', 'git commit -m "fix LOG"']],
      ['git npm', []],
    ];
    for (const [query, expected] of cases) expect(matchHistory(lines, query), JSON.stringify(query)).toEqual(expected);
  });

  it('lists the 300 newest of 400 matches', () => {
    const lines = Array.from({ length: 400 }, (_, i) => `git show HEAD~${i}`);
    const shown = matchHistory(lines, 'git');
    expect(shown).toHaveLength(300);
    expect(shown[0]).toBe('git show HEAD~0');
    expect(shown[299]).toBe('git show HEAD~299');
  });
});

describe('links', () => {
  it('opens an address only on Ctrl+click or Meta+click, and reports a failure', async () => {
    const cases = [
      { name: 'a plain click', mods: { ctrlKey: false, metaKey: false }, opens: false, fails: false },
      { name: 'Ctrl+click', mods: { ctrlKey: true, metaKey: false }, opens: true, fails: false },
      { name: 'Meta+click', mods: { ctrlKey: false, metaKey: true }, opens: true, fails: false },
      { name: 'a failed opening', mods: { ctrlKey: true, metaKey: false }, opens: true, fails: true },
    ];
    for (const c of cases) {
      const opened: string[] = [];
      const failures: unknown[] = [];
      clickLink(
        c.mods,
        'https://example.com/a',
        (uri) => {
          opened.push(uri);
          return c.fails ? Promise.reject(new Error('No application opens this link.')) : Promise.resolve(null);
        },
        (failure) => failures.push(failure),
      );
      await Promise.resolve();
      await Promise.resolve();
      expect(opened, c.name).toEqual(c.opens ? ['https://example.com/a'] : []);
      expect(failures.map((f) => (f as Error).message), c.name).toEqual(c.fails ? ['No application opens this link.'] : []);
    }
  });

  it('puts the tip 12 px right of and 14 px below the pointer, inside the view', () => {
    const view = { width: 600, height: 300 };
    const tip = { width: 160, height: 22 };
    expect(linkTipPosition({ x: 100, y: 50 }, view, tip)).toEqual({ x: 112, y: 64 });
    expect(linkTipPosition({ x: 590, y: 295 }, view, tip)).toEqual({ x: 440, y: 278 });
  });
});

describe('folderLabel', () => {
  it('writes the home folder as "~" and keeps the last component', () => {
    const cases: [string | null, string | null][] = [
      [null, null],
      ['/home/ana', '~'],
      ['/home/ana/Projects/site', 'site'],
      ['/', '/'],
      ['/home/anabel-old', '~'],
      ['/homework/x', 'x'],
      ['/etc', 'etc'],
    ];
    for (const [cwd, label] of cases) expect(folderLabel(cwd), String(cwd)).toBe(label);
  });
});
