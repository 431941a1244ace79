// The launcher: a full-screen search over the desktop's own items and the
// applications installed on the host computer.

import { ArrowRight, LoaderCircle, Search } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { AppInfo } from '../../api/apps';
import { launchableItems, type LaunchableItem } from '../launchable';
import { overlayStore } from '../overlay';
import { ItemPicture, LetterTile } from '../tiles';
import { appCatalogStore, appIconCache, type AppCatalogStore, type AppIconCache } from './catalog';
import { FIRST_APPS, hostResults, shellResults } from './search';

export const launcherTexts = {
  placeholder: 'Search QuibOS and apps on this computer…',
  shellSection: 'QuibOS',
  hostSection: 'On this computer',
  typeToSearch: (count: number) => `type to search ${count} apps`,
  noMatch: (query: string) => `No apps match “${query}”.`,
  noApps: 'No desktop applications found.',
  navigate: ' navigate',
  open: ' open',
  toggle: ' toggle launcher',
};

type Result = { kind: 'shell'; item: LaunchableItem } | { kind: 'host'; app: AppInfo };

function HostIcon({ app, icons }: { app: AppInfo; icons: AppIconCache }) {
  const icon = app.hasIcon ? icons.icon(app.id) : null;
  if (typeof icon === 'string') return <img class="launcher-row__icon" src={icon} alt="" width={32} height={32} />;
  return <LetterTile id={app.id} name={app.name} size={32} />;
}

export interface LauncherProps {
  catalog?: AppCatalogStore;
  icons?: AppIconCache;
}

export function Launcher({ catalog = appCatalogStore, icons = appIconCache }: LauncherProps) {
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void catalog.load();
    field.current?.focus();
  }, [catalog]);

  const shell = shellResults(launchableItems.value, query);
  const host = hostResults(catalog.apps.value, query);
  const results: Result[] = [
    ...shell.map((item): Result => ({ kind: 'shell', item })),
    ...host.map((app): Result => ({ kind: 'host', app })),
  ];
  const loading = catalog.loading.value;
  const error = catalog.error.value;
  const trimmed = query.trim();
  const count = catalog.apps.value.length;

  useEffect(() => {
    list.current?.querySelector(`[data-result-index="${selected}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [selected]);

  const close = () => overlayStore.setOverlay(null);
  const openResult = (result: Result | undefined) => {
    if (!result) return;
    close();
    if (result.kind === 'shell') result.item.open();
    else void catalog.launch(result.app);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      setSelected((n) => Math.max(0, Math.min(n + 1, results.length - 1)));
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setSelected((n) => Math.max(n - 1, 0));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      openResult(results[selected]);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
    }
  };

  const row = (index: number) => ({
    'data-result-index': index,
    role: 'option' as const,
    'aria-selected': index === selected,
    onPointerMove: () => {
      if (index !== selected) setSelected(index);
    },
    onClick: () => openResult(results[index]),
  });

  let hostBody;
  if (error !== null) {
    hostBody = <div class="launcher-note">{error}</div>;
  } else if (host.length === 0) {
    const empty = trimmed ? launcherTexts.noMatch(trimmed) : launcherTexts.noApps;
    hostBody = loading ? null : <div class="launcher-note">{empty}</div>;
  } else {
    hostBody = host.map((app, i) => {
      const index = shell.length + i;
      return (
        <button key={app.id} type="button" class={`launcher-row ${index === selected ? 'is-selected' : ''}`} {...row(index)}>
          <HostIcon app={app} icons={icons} />
          <span class="launcher-row__text">
            <span class="launcher-row__name">{app.name}</span>
            {app.comment && <span class="launcher-row__comment">{app.comment}</span>}
          </span>
          {app.source !== 'system' && <span class="launcher-row__source">{app.source}</span>}
          {index === selected && <ArrowRight class="launcher-row__arrow" size={16} aria-hidden="true" />}
        </button>
      );
    });
  }

  return (
    <div
      class="launcher-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <div class="launcher" role="dialog" aria-label="Launcher">
        <div class="launcher-head">
          <Search size={20} class="launcher-head__glyph" aria-hidden="true" />
          <input
            ref={field}
            class="launcher-field"
            type="text"
            spellcheck={false}
            autocomplete="off"
            aria-label={launcherTexts.placeholder}
            placeholder={launcherTexts.placeholder}
            value={query}
            onInput={(event) => {
              setQuery((event.target as HTMLInputElement).value);
              setSelected(0);
            }}
            onKeyDown={onKeyDown}
          />
          {loading && <LoaderCircle class="launcher-spinner" size={18} aria-label="Loading" />}
          <kbd class="keycap">Esc</kbd>
        </div>
        <div class="launcher-results" ref={list} role="listbox" aria-label="Results">
          {shell.length > 0 && (
            <section class="launcher-section">
              <h3 class="launcher-section__title">{launcherTexts.shellSection}</h3>
              <div class="launcher-grid">
                {shell.map((item, index) => (
                  <button
                    key={item.key}
                    type="button"
                    class={`launcher-tile ${index === selected ? 'is-selected' : ''}`}
                    {...row(index)}
                  >
                    <ItemPicture item={item} size={44} />
                    <span class="launcher-tile__title">{item.title}</span>
                  </button>
                ))}
              </div>
            </section>
          )}
          <section class="launcher-section" data-section="host">
            <h3 class="launcher-section__title">
              <span>{launcherTexts.hostSection}</span>
              {trimmed === '' && count > FIRST_APPS && (
                <span class="launcher-section__aside">{launcherTexts.typeToSearch(count)}</span>
              )}
            </h3>
            {hostBody}
          </section>
        </div>
        <div class="launcher-foot">
          <span>
            <kbd class="keycap">↑</kbd>
            <kbd class="keycap">↓</kbd>
            {launcherTexts.navigate}
          </span>
          <span>
            <kbd class="keycap">Enter</kbd>
            {launcherTexts.open}
          </span>
          <span>
            <kbd class="keycap">Ctrl</kbd>
            <kbd class="keycap">Space</kbd>
            {launcherTexts.toggle}
          </span>
        </div>
      </div>
    </div>
  );
}
