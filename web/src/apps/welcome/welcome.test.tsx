// @vitest-environment happy-dom
// Welcome: when it opens by itself, what "Let's go", the start-up switch
// and "Eject" do, and the road ahead's lines.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Json } from '../../lib/host';
import { overlayStore } from '../../shell/overlay';
import { settingsStore } from '../../shell/settings';
import { windowStore } from '../../shell/windows/store';
import { opensAtStart } from './start';
import { WelcomePage, phaseLine, phases, welcomeTexts } from './Welcome';

let root: HTMLElement;
let saves: [string, Json][];
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  saves = [];
  vi.spyOn(settingsStore, 'set').mockImplementation(async (key, value) => void saves.push([key, value]));
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.restoreAllMocks();
});

const button = (name: string) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === name || b.getAttribute('aria-label') === name)!;

describe('opening at start', () => {
  it.each([
    ['a first run', { firstRun: true }, true, true],
    ['a drive where Welcome was never left with “Let’s go”', { firstRun: false }, undefined, true],
    ['a stored false', { firstRun: false }, false, true],
    ['a stored true', { firstRun: false }, true, false],
    ['no report', null, true, false],
  ] as const)('%s', (_, report, seen, opens) => {
    expect(opensAtStart(report, seen)).toBe(opens);
  });
});

describe('the foot', () => {
  it('“Let’s go” stores welcome.seen and closes the window', async () => {
    const id = windowStore.open('welcome')!;
    await act(() => render(<WelcomePage winId={id} props={{}} />, root));
    await act(() => button(welcomeTexts.letsGo).click());
    expect(saves).toEqual([['welcome.seen', true]]);
    expect(windowStore.get(id)).toBeUndefined();
  });

  it('“Show this at startup” is on while welcome.seen is off and stores the opposite', async () => {
    await act(() => render(<WelcomePage winId="welcome-9" props={{}} />, root));
    const startup = button(welcomeTexts.showAtStartup);
    expect(startup.getAttribute('aria-checked')).toBe('true');
    await act(() => startup.click());
    expect(saves).toEqual([['welcome.seen', true]]);
  });

  it('“Eject” asks to shut down with eject', async () => {
    await act(() => render(<WelcomePage winId="welcome-9" props={{}} />, root));
    await act(() => button(welcomeTexts.eject).click());
    expect(overlayStore.overlay.value).toBe('shutdown-confirm');
    expect(overlayStore.shutdownEject.value).toBe(true);
    expect(saves).toEqual([]);
  });
});

it('says where each phase of the road ahead stands', () => {
  expect(phases.map((phase, index) => `${phase.title}: ${phaseLine(index + 1, phase.status)}`)).toEqual([
    'Portable desktop: Phase 1 · done ✓',
    'Claude assistant: Phase 2 · done ✓',
    'Terminal & files: Phase 3 · you are here',
    'Computer control: Phase 4 · next',
    'Plugins & themes: Phase 5 · planned',
  ]);
});
