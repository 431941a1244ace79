// @vitest-environment happy-dom
// A window contains the failure of its page: the page is replaced by the
// failure and a button that draws it afresh, and other windows go on.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppManifest } from '../../src/apps/manifest';
import { interimPage, notAvailableText } from '../../src/apps/interim';
import { SettingsStore } from '../../src/shell/settings';
import { AppHost, frameTexts } from '../../src/shell/windows/Frame';
import { lazyMount, pageMount } from '../../src/shell/windows/page';
import { WindowStore } from '../../src/shell/windows/store';

function manifest(title: string, mount: AppManifest['mount']): AppManifest {
  return {
    id: title.toLowerCase(),
    title,
    subtitle: '',
    icon: (() => null) as unknown as AppManifest['icon'],
    tile: ['#000', '#fff'],
    defaultSize: { width: 400, height: 300 },
    minSize: { width: 200, height: 100 },
    dock: false,
    desktop: false,
    mount,
  };
}

let root: HTMLElement;
let consoleError: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  consoleError.mockRestore();
});

const store = new WindowStore({ settings: new SettingsStore(async () => ({}), async () => null), area: () => ({ width: 1440, height: 864 }) });

function host(id: string, app: AppManifest) {
  return (
    <div data-host={id}>
      <AppHost id={id} manifest={app} store={store} />
    </div>
  );
}

const text = (id: string) => root.querySelector(`[data-host="${id}"]`)?.textContent ?? '';

describe('a page that fails', () => {
  it.each([
    ['while drawing', (fail: () => boolean) => pageMount(() => {
      if (fail()) throw new Error('the page broke');
      return <p>drawn</p>;
    })],
    ['while mounting', (fail: () => boolean) => (into: HTMLElement) => {
      if (fail()) throw new Error('the page broke');
      into.textContent = 'drawn';
      return { dispose: () => into.replaceChildren() };
    }],
  ])('%s shows the failure in its window only, and draws afresh on “Reload app”', async (_, page) => {
    let failing = true;
    const broken = manifest('Boom', page(() => failing));
    act(() =>
      render(
        <>
          {host('a', broken)}
          {host('b', manifest('Calm', interimPage('Calm')))}
        </>,
        root,
      ),
    );
    await act(async () => {});
    expect(text('a')).toBe(`${frameTexts.crashed('Boom')}the page broke${frameTexts.reload}`);
    expect(root.querySelector('[data-host="a"] pre')?.textContent).toBe('the page broke');
    expect(text('b')).toBe(notAvailableText('Calm'));
    expect(consoleError.mock.calls.some((call) => call[0] === '[Boom] crashed')).toBe(true);

    failing = false;
    const reload = [...root.querySelectorAll('[data-host="a"] button')].find((b) => b.textContent === frameTexts.reload);
    await act(async () => (reload as HTMLButtonElement).click());
    expect(text('a')).toBe('drawn');
    expect(text('b')).toBe(notAvailableText('Calm'));
  });

  it('after new props are merged in is contained as well', async () => {
    const id = store.open('files', { path: '/ok' })!;
    const picky = manifest('Picky', pageMount(({ props }) => {
      if (props.path === '/bad') throw new Error(`cannot show ${String(props.path)}`);
      return <p>{String(props.path)}</p>;
    }));
    act(() => render(host(id, picky), root));
    expect(text(id)).toBe('/ok');
    await act(async () => void store.open('files', { path: '/bad' }));
    expect(text(id)).toBe(`${frameTexts.crashed('Picky')}cannot show /bad${frameTexts.reload}`);
    store.close(id);
  });

  it('loads a page on first use behind a spinning indicator; a failed load is its failure', async () => {
    let loaded!: (page: { mount: AppManifest['mount'] }) => void;
    const later = manifest('Later', lazyMount(() => new Promise((resolve) => (loaded = resolve))));
    const never = manifest('Never', lazyMount(() => Promise.reject(new Error('chunk missing'))));
    act(() =>
      render(
        <>
          {host('a', later)}
          {host('b', never)}
        </>,
        root,
      ),
    );
    expect(root.querySelector('[data-host="a"] [role="status"]')).not.toBeNull();
    await act(async () => loaded({ mount: interimPage('Later') }));
    expect(text('a')).toBe(notAvailableText('Later'));
    expect(text('b')).toBe(`${frameTexts.crashed('Never')}chunk missing${frameTexts.reload}`);
  });
});
