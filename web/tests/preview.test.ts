import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPreviewHost, type PreviewStorage } from '../preview';
import { DRIVE_CYCLE_MS } from '../preview/handlers/drive';
import { PREVIEW_SETTINGS_KEY } from '../preview/handlers/settings';
import { parsePreviewParams } from '../preview/params';

function storage(initial: Record<string, string> = {}): PreviewStorage & { items: Record<string, string> } {
  const items = { ...initial };
  return { items, getItem: (key) => items[key] ?? null, setItem: (key, value) => void (items[key] = value) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function answer<T>(promise: Promise<T>): Promise<T> {
  await vi.advanceTimersByTimeAsync(60);
  return promise;
}

describe('address parameters', () => {
  it.each([
    ['?set.clock.24h=false', { 'clock.24h': false }],
    ['?set.desktop.icons=true&set.dock.size=large', { 'desktop.icons': true, 'dock.size': 'large' }],
    ['?set.appearance.scale=1.25', { 'appearance.scale': 1.25 }],
    ['?set.claude.effort=', { 'claude.effort': '' }],
    ['?set.=x&setting=1', {}],
  ])('%s', (search, settings) => {
    expect(parsePreviewParams(search).settings).toEqual(settings);
  });

  it.each([
    ['', null, false],
    ['?drive=missing', 'missing', false],
    ['?drive=cycle&lowres', 'cycle', true],
    ['?drive=gone&lowres=0', null, false],
  ])('%s sets drive %s and lowres %s', (search, drive, lowres) => {
    expect(parsePreviewParams(search)).toMatchObject({ drive, lowres });
  });
});

describe('preview settings', () => {
  it('keeps saves in local storage, with address parameters over them', async () => {
    const saved = storage({ [PREVIEW_SETTINGS_KEY]: JSON.stringify({ 'clock.24h': true, 'dock.size': 'small' }) });
    const host = createPreviewHost({ params: parsePreviewParams('?set.clock.24h=false'), storage: saved });
    await answer(host.invoke('settings_set', { key: 'files.view', value: 'grid' }));
    expect(JSON.parse(saved.items[PREVIEW_SETTINGS_KEY]!)).toEqual({ 'clock.24h': true, 'dock.size': 'small', 'files.view': 'grid' });
    await expect(answer(host.invoke('settings_get_all', {}))).resolves.toEqual({
      'clock.24h': false,
      'dock.size': 'small',
      'files.view': 'grid',
    });
  });

  it('starts afresh from unreadable stored settings', async () => {
    const host = createPreviewHost({ params: parsePreviewParams(''), storage: storage({ [PREVIEW_SETTINGS_KEY]: '{oops' }) });
    await expect(answer(host.invoke('settings_get_all', {}))).resolves.toEqual({});
  });
});

describe('simulated computer and drive', () => {
  it('reports a low-resource profile with lowres', async () => {
    const host = createPreviewHost({ params: parsePreviewParams('?lowres'), storage: storage() });
    await expect(answer(host.invoke('system_info', {}))).resolves.toMatchObject({ lowResource: true });
  });

  it.each([
    ['?drive=missing', 'missing'],
    ['?drive=elsewhere', 'elsewhere'],
    ['', 'connected'],
  ])('%s answers drive_status %s', async (search, state) => {
    const host = createPreviewHost({ params: parsePreviewParams(search), storage: storage() });
    await expect(answer(host.invoke('drive_status', {}))).resolves.toMatchObject({ state });
  });

  it('cycles through the drive states with drive events', async () => {
    const host = createPreviewHost({ params: parsePreviewParams('?drive=cycle'), storage: storage() });
    const states: string[] = [];
    host.listen('drive', (event) => states.push((event as { status: { state: string } }).status.state));
    await vi.advanceTimersByTimeAsync(DRIVE_CYCLE_MS * 4);
    expect(states).toEqual(['missing', 'elsewhere', 'connected', 'missing']);
    await expect(answer(host.invoke('drive_status', {}))).resolves.toMatchObject({ state: 'missing' });
  });
});
