// @vitest-environment happy-dom
// The Settings window: which section it shows for the `section` it is
// opened with, the save banner, and the rules of its own sections (the
// item table, the descriptions, the drive's badges, "Found via").

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { PluginInfo } from '../../api/plugins';
import type { BootInfo } from '../../api/session';
import type { SystemInfo } from '../../api/system';
import { buildLaunchableItems } from '../../shell/launchable';
import { settingsStore } from '../../shell/settings';
import { aboutRows, foundVia } from './sections/about';
import { appearanceTexts, performanceDescription } from './sections/appearance';
import { dockKeysNow, itemRows, moveInDock, switchInList } from './sections/desktop-items';
import { PrivacySection, privacyTexts } from './sections/privacy';
import { StorageSection, folderSize, storageBadges } from './sections/storage';
import { SettingsPage, settingsTexts } from './Settings';
import { apps } from '..';

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

const flush = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
const shown = () => root.querySelector('.settings-content')?.getAttribute('data-section');
const draw = (props: Record<string, unknown>) => act(() => render(<SettingsPage winId="settings-1" props={props} />, root));

describe('the section shown', () => {
  it('follows each new opening that names a section, and ignores one that does not', async () => {
    await draw({ section: 'desktop' });
    expect(shown()).toBe('desktop');
    // The window store hands every new opening a new props object.
    await draw({ section: 'storage' });
    expect(shown()).toBe('storage');
    await act(() => (root.querySelector('[data-section="about"]') as HTMLButtonElement).click());
    expect(shown()).toBe('about');
    await draw({ section: 'nowhere' });
    expect(shown()).toBe('about');
    await draw({ section: 'storage' });
    expect(shown()).toBe('storage');
  });

  it.each([['nowhere'], [undefined], [42]])('starts at Claude for the section %s', async (section) => {
    await draw({ section });
    expect(shown()).toBe('claude');
  });

  it('shows the placeholder until the Claude section has loaded, then its heading', async () => {
    await draw({});
    expect(root.querySelector('.settings-shimmer')?.getAttribute('style')).toContain('height: 160px');
    // The section's module takes a while to load here; its own placeholders
    // shimmer too, so wait for its heading.
    await import('./sections/claude');
    for (let i = 0; i < 20 && !root.querySelector('.settings-head__title'); i++) await flush();
    expect(root.querySelector('.settings-head__title')?.textContent).toBe('Claude');
    expect(root.textContent).toContain('Your API key, default model and instructions.');
  });

  it('shows a failed save above the section', async () => {
    await draw({ section: 'about' });
    expect(root.querySelector('.settings-banner')).toBeNull();
    await act(() => {
      settingsStore.lastError.value = 'Your QuibOS drive is disconnected. Plug it back in to continue.';
    });
    expect(root.querySelector('.settings-banner')?.textContent).toBe(
      settingsTexts.saveFailed('Your QuibOS drive is disconnected. Plug it back in to continue.'),
    );
    expect(settingsTexts.saveFailed('x')).toBe("A setting couldn't be saved: x");
    settingsStore.lastError.value = null;
  });
});

const plugin = (id: string, enabled: boolean): PluginInfo => ({
  id,
  name: id,
  description: '',
  icon: null,
  enabled,
  status: enabled ? 'enabled' : 'disabled',
  panels: [{ id: 'main', title: id, width: null, height: null, entry: 'index.html' }],
  hasBackground: false,
  background: null,
});
const launchable = buildLaunchableItems(apps, [plugin('timer', true), plugin('off', false)], {
  openApp: () => {},
  openPanel: () => {},
});

describe('the item table', () => {
  it('lists the dock’s launchable items in dock order, then the rest in their usual order', () => {
    const rows = itemRows(['settings', 'plugin.off.main', 'files', 'settings'], launchable).map((item) => item.key);
    expect(rows).toEqual([
      'settings',
      'files',
      'claude',
      'terminal',
      'welcome',
      'apps',
      'system',
      'drive',
      'activity',
      'plugin.timer.main',
    ]);
  });

  it.each([
    ['moves an item left', ['a', 'b', 'c'], 'b', -1, ['b', 'a', 'c']],
    ['moves an item right', ['a', 'b', 'c'], 'b', 1, ['a', 'c', 'b']],
    ['leaves the first in place going left', ['a', 'b', 'c'], 'a', -1, ['a', 'b', 'c']],
    ['leaves the last in place going right', ['a', 'b', 'c'], 'c', 1, ['a', 'b', 'c']],
  ] as const)('%s', (_, dock, key, step, expected) => {
    expect(moveInDock(dock, key, step)).toEqual(expected);
  });

  it('writes the dock as its launchable keys, so a stale key goes at the first change', () => {
    const stored = ['files', 'plugin.gone.main', 'plugin.off.main', 'terminal'];
    const now = dockKeysNow(stored, launchable);
    expect(switchInList(now, 'plugin.timer.main', true)).toEqual(['files', 'terminal', 'plugin.timer.main']);
    expect(moveInDock(now, 'terminal', -1)).toEqual(['terminal', 'files']);
  });

  it('changes the desktop list as stored, keys of items gone included', () => {
    const stored = ['plugin.gone.main', 'files'];
    expect(switchInList(stored, 'claude', true)).toEqual(['plugin.gone.main', 'files', 'claude']);
    expect(switchInList(stored, 'files', true)).toEqual(stored);
    expect(switchInList(stored, 'files', false)).toEqual(['plugin.gone.main']);
  });
});

describe('the performance description', () => {
  const reasons = ['This computer has 3.8 GB of memory.', 'It has 2 processor cores.'];
  it.each([
    ['auto in light mode', 'auto', true, `Light mode is on: ${reasons.join(' ')} Blur, animations and the cursor light are off to keep QuibOS quick.`],
    ['auto otherwise', 'auto', false, appearanceTexts.autoFull],
    ['light', 'light', true, appearanceTexts.light],
    ['full', 'full', false, 'Every effect stays on, even on slower computers.'],
    ['anything else', 'turbo', false, 'Every effect stays on, even on slower computers.'],
  ])('%s', (_, mode, light, expected) => {
    expect(performanceDescription(mode, light, reasons)).toBe(expected);
  });
});

const storage = (fields: Partial<NonNullable<BootInfo['storage']>>): NonNullable<BootInfo['storage']> => ({
  mountPoint: '/media/u/Q',
  fsType: 'exfat',
  device: '/dev/sdb1',
  disk: '/dev/sdb',
  removable: false,
  usb: false,
  readOnly: false,
  noexec: false,
  totalBytes: 100,
  freeBytes: 40,
  ...fields,
});

describe('the drive', () => {
  it.each([
    ['a USB stick', { usb: true, removable: true }, ['exfat:accent', 'USB:neutral', 'removable:neutral']],
    ['a read-only card', { removable: true, readOnly: true }, ['exfat:accent', 'removable:neutral', 'read-only:bad']],
    ['an inner disk', { fsType: 'ext4' }, ['ext4:accent', 'not removable:warn']],
  ])('badges %s', (_, fields, expected) => {
    expect(storageBadges(storage(fields)).map((b) => `${b.label}:${b.tone}`)).toEqual(expected);
  });

  it('marks a folder whose count stopped early', () => {
    expect(folderSize({ name: 'files', bytes: 1536, truncated: true })).toBe('1.5 KB+');
    expect(folderSize({ name: 'logs', bytes: 512, truncated: false })).toBe('512 B');
  });
});

describe('failed calls', () => {
  // This page has no host: every command fails.
  it('leave the folders’ placeholder, and show the log as empty after “Loading…”', async () => {
    await act(() => render(<PrivacySection />, root));
    expect(root.querySelector('[data-field="log"]')?.textContent).toBe(privacyTexts.loading);
    await flush();
    expect(root.querySelector('[data-field="log"]')?.textContent).toBe('The log is empty.');
    await act(() => render(<StorageSection />, root));
    await flush();
    expect(root.querySelector('.settings-shimmer')).not.toBeNull();
    expect(root.querySelector('.settings-folder')).toBeNull();
  });
});

describe('About', () => {
  it.each([
    ['envOverride', 'launch.sh'],
    ['appImage', 'AppImage location'],
    ['executable', 'executable folder'],
    ['development', 'development folder'],
    ['somewhere', 'somewhere'],
  ])('says %s was found via %s', (source, shownAs) => {
    expect(foundVia(source)).toBe(shownAs);
  });

  it('shows each row unknown until the report and the profile are in', () => {
    expect(aboutRows(null, null)).toEqual({ root: '—', foundVia: '—', host: '—', session: '—', runtime: '—' });
    const info = { osName: 'Debian GNU/Linux 12', arch: 'x86_64', desktop: null, display: { server: 'x11' }, inAppImage: false };
    expect(aboutRows({ root: '/r', source: 'envOverride' } as BootInfo, info as SystemInfo)).toEqual({
      root: '/r',
      foundVia: 'launch.sh',
      host: 'Debian GNU/Linux 12 (x86_64)',
      session: 'unknown desktop on x11',
      runtime: 'native',
    });
  });
});
