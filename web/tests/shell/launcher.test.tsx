// @vitest-environment happy-dom
// The launcher: how host applications match and rank, what it lists, the
// host catalogue and icon cache, and the letter tiles.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AppInfo } from '../../src/api/apps';
import { AppCatalogStore, AppIconCache, launchTexts } from '../../src/shell/launcher/catalog';
import { Launcher, launcherTexts } from '../../src/shell/launcher/Launcher';
import { appScore, hostResults, shellResults } from '../../src/shell/launcher/search';
import { appOrder } from '../../src/shell/registry';
import { letterTileHues, tileLetter } from '../../src/shell/tiles';

function app(name: string, fields: Partial<AppInfo> = {}): AppInfo {
  return {
    id: `${name.toLowerCase().replace(/\s+/g, '-')}.desktop`,
    name,
    genericName: null,
    comment: null,
    categories: [],
    keywords: [],
    terminal: false,
    exec: name.toLowerCase(),
    hasIcon: false,
    source: 'system',
    ...fields,
  };
}

describe('ranking host applications', () => {
  const terminal = app('Terminal');
  const gnome = app('GNOME Terminal');
  const superterminal = app('Superterminal');
  const generic = app('Console', { genericName: 'Terminal emulator' });

  it.each([
    ['Terminal', terminal, 0],
    ['GNOME Terminal', gnome, 1],
    ['Superterminal', superterminal, 2],
    ['a generic name only', generic, 3],
    ['a comment only', app('Files', { comment: 'a terminal-free file manager' }), 4],
  ])('%s scores for “terminal”', (_, candidate, score) => {
    expect(appScore(candidate, 'terminal')).toBe(score);
  });

  it('lists by score, then by name', () => {
    const apps = [generic, superterminal, app('Another Terminal'), gnome, terminal];
    expect(hostResults(apps, '  TERMINAL ').map((a) => a.name)).toEqual([
      'Terminal',
      'Another Terminal',
      'GNOME Terminal',
      'Superterminal',
      'Console',
    ]);
  });

  it('matches every word of the query anywhere in the application’s texts', () => {
    const editor = app('Text Editor', { comment: 'Edit plain documents', keywords: ['notepad'], categories: ['Utility'] });
    expect(hostResults([editor], 'editor plain')).toEqual([editor]);
    expect(hostResults([editor], 'notepad utility')).toEqual([editor]);
    expect(hostResults([editor], 'editor spreadsheet')).toEqual([]);
  });

  it('gives the first 12 without a query and at most 30 with one', () => {
    const many = Array.from({ length: 50 }, (_, i) => app(`Tool ${String(i).padStart(2, '0')}`));
    expect(hostResults(many, '')).toEqual(many.slice(0, 12));
    expect(hostResults(many, 'tool')).toHaveLength(30);
  });

  it('finds the shell’s items by title or subtitle', () => {
    const items = [
      { title: 'Files', subtitle: 'Your drive & this computer' },
      { title: 'Terminal', subtitle: 'Your shell, your permissions' },
    ];
    expect(shellResults(items, 'DRIVE')).toEqual([items[0]]);
    expect(shellResults(items, '')).toEqual(items);
  });
});

describe('letter tiles', () => {
  it.each([
    ['', 190, 215],
    ['org.gnome.Terminal', 285, 294],
  ])('the id “%s” gives the hues %d and %d', (id, first, second) => {
    expect(letterTileHues(id)).toEqual([first, second]);
  });

  it.each([
    ['  firefox', 'F'],
    ['élan', 'É'],
    ['   ', '?'],
    ['😀 Fun', '😀'],
  ])('“%s” shows %s', (name, letter) => {
    expect(tileLetter(name)).toBe(letter);
  });
});

describe('the host catalogue', () => {
  it('loads once unless forced, and keeps the error text of a failed load', async () => {
    const list = vi.fn<(refresh: boolean) => Promise<AppInfo[]>>().mockResolvedValue([app('Terminal')]);
    const catalog = new AppCatalogStore({ list });
    await Promise.all([catalog.load(), catalog.load()]);
    await catalog.load();
    await catalog.load(true);
    expect(list.mock.calls).toEqual([[false], [true]]);
    list.mockRejectedValueOnce(new Error('Command apps_list not found'));
    await catalog.load(true);
    expect(catalog.error.value).toBe('Command apps_list not found');
  });

  it('opens terminal applications in the Terminal and says how a launch went', async () => {
    const notify = vi.fn();
    const openInTerminal = vi.fn();
    const launchApp = vi.fn().mockResolvedValueOnce(null).mockRejectedValueOnce(new Error('No such program'));
    const catalog = new AppCatalogStore({ list: async () => [], launchApp, openInTerminal, notify });
    await catalog.launch(app('htop', { terminal: true }));
    await catalog.launch(app('Firefox'));
    await catalog.launch(app('Gimp'));
    expect(openInTerminal).toHaveBeenCalledWith({ appId: 'htop.desktop', title: 'htop' });
    expect(launchApp.mock.calls).toEqual([['firefox.desktop'], ['gimp.desktop']]);
    expect(notify.mock.calls).toEqual([
      [launchTexts.opening('Firefox'), 'Launched with your normal Linux permissions.', 'success'],
      ["Couldn't open Gimp", 'No such program', 'error'],
    ]);
  });

  it('asks for each icon once at a time and keeps a failure as none', async () => {
    const fetchIcon = vi.fn((id: string) => (id === 'bad' ? Promise.reject(new Error('x')) : Promise.resolve(`data:${id}`)));
    const icons = new AppIconCache(fetchIcon);
    const [a, b, bad] = await Promise.all([icons.request('a'), icons.request('a'), icons.request('bad')]);
    expect([a, b, bad]).toEqual(['data:a', 'data:a', null]);
    expect(icons.icon('a')).toBe('data:a');
    expect(icons.icon('bad')).toBeNull();
    expect(fetchIcon.mock.calls).toEqual([['a'], ['bad']]);
  });
});

describe('the launcher page', () => {
  let root: HTMLElement | null = null;
  afterEach(() => {
    if (root) act(() => render(null, root!));
    root?.remove();
    root = null;
  });

  async function show(catalog: AppCatalogStore) {
    root = document.createElement('div');
    document.body.append(root);
    act(() => render(<Launcher catalog={catalog} icons={new AppIconCache(async () => null)} />, root!));
    await act(async () => {});
    return root;
  }

  it('lists 12 of 500 applications without a query and says how many there are to search', async () => {
    const apps = Array.from({ length: 500 }, (_, i) => app(`App ${i}`));
    const page = await show(new AppCatalogStore({ list: async () => apps }));
    const host = page.querySelector('[data-section="host"]')!;
    expect(host.querySelectorAll('.launcher-row')).toHaveLength(12);
    expect(host.querySelector('h3')?.textContent).toBe(`${launcherTexts.hostSection}type to search 500 apps`);
    expect(page.querySelectorAll('.launcher-tile')).toHaveLength(appOrder.length);
  });

  it('shows a failed catalogue load in its host section, the shell’s items still there', async () => {
    const page = await show(new AppCatalogStore({ list: () => Promise.reject(new Error('Command apps_list not found')) }));
    expect(page.querySelector('[data-section="host"] .launcher-note')?.textContent).toBe('Command apps_list not found');
    expect(page.querySelectorAll('.launcher-tile')).toHaveLength(appOrder.length);
  });

  it('says when nothing matches, quoting the query', async () => {
    const page = await show(new AppCatalogStore({ list: async () => [app('Terminal')] }));
    const field = page.querySelector('input')!;
    await act(async () => {
      field.value = '  zzz ';
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(page.querySelector('[data-section="host"] .launcher-note')?.textContent).toBe('No apps match “zzz”.');
  });
});
