// The Applications window: the host computer's installed applications with
// search and category chips, the programs started from the desktop that
// still run, and the desktop's own tools. The application list, its search,
// the icons and the start of an application are the launcher's own pieces,
// shared with it.

import { LayoutGrid, RefreshCw, Search, SquareTerminal } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { appsCommands, type AppInfo, type RunningApp } from '../../api/apps';
import { Badge, EmptyState } from '../../lib/controls';
import { timeAgo } from '../../lib/format';
import { launchableItems } from '../../shell/launchable';
import { appCatalogStore, type AppCatalogStore } from '../../shell/launcher/catalog';
import { searchApps } from '../../shell/launcher/search';
import { ItemPicture } from '../../shell/tiles';
import { pageMount, type PageProps } from '../../shell/windows/page';
import { windowStore } from '../../shell/windows/store';
import { AppIcon } from './AppIcon';
import { appCategoryChips, filterByChip, tileLine } from './chips';
import './apps.css';

export const appsTexts = {
  tabs: { computer: 'This computer', running: 'Running', tools: 'QuibOS tools' },
  search: (count: number) => (count > 0 ? `Search ${count} apps` : 'Search apps'),
  rescan: 'Rescan installed apps',
  noMatch: 'No matching apps',
  noMatchText: 'QuibOS reads the standard application folders, plus Flatpak and Snap exports.',
  nothingRunning: 'Nothing launched yet',
  nothingRunningText:
    'Apps you open from QuibOS show up here while they run. They run with your normal permissions and keep running if you close QuibOS.',
  started: (when: string) => `started ${when}`,
  pid: (pid: number) => `pid ${pid}`,
  running: 'running',
  plugin: 'plugin',
  open: 'open',
  ready: 'ready',
  toolsNote:
    "Command-line apps (marked with a terminal icon) open in QuibOS's own Terminal. Plugin panels appear here once you turn a plugin on in Settings › Plugins; each runs in a sandbox with only the permissions you allowed.",
};

/** How often the Running tab asks again, in milliseconds. */
export const RUNNING_POLL_MS = 2500;

type Tab = 'computer' | 'running' | 'tools';

function ComputerTab({ catalog }: { catalog: AppCatalogStore }) {
  const [query, setQuery] = useState('');
  const [chip, setChip] = useState('all');
  const apps = catalog.apps.value;
  const loading = catalog.loading.value;
  const error = catalog.error.value;
  const shown = filterByChip(searchApps(apps, query), chip);
  return (
    <div class="apps-computer">
      <div class="apps-toolbar">
        <label class="apps-search">
          <Search size={15} aria-hidden="true" />
          <input
            class="apps-search__field"
            type="search"
            placeholder={appsTexts.search(apps.length)}
            value={query}
            onInput={(event) => setQuery(event.currentTarget.value)}
          />
        </label>
        <button
          type="button"
          class="apps-rescan"
          title={appsTexts.rescan}
          aria-label={appsTexts.rescan}
          data-spinning={loading ? 'true' : undefined}
          onClick={() => void catalog.load(true)}
        >
          <RefreshCw size={15} />
        </button>
      </div>
      <div class="apps-chips" role="group">
        {appCategoryChips.map((c) => (
          <button
            key={c.id}
            type="button"
            class="apps-chip"
            data-chip={c.id}
            aria-pressed={chip === c.id}
            onClick={() => setChip(c.id)}
          >
            {c.label}
          </button>
        ))}
      </div>
      {error !== null && <div class="apps-error">{error}</div>}
      {shown.length === 0 && !loading && error === null ? (
        <EmptyState glyph={<LayoutGrid size={20} />} title={appsTexts.noMatch} text={appsTexts.noMatchText} />
      ) : (
        <div class="apps-grid">
          {shown.map((app) => (
            <AppTileButton key={app.id} app={app} catalog={catalog} />
          ))}
        </div>
      )}
    </div>
  );
}

function AppTileButton({ app, catalog }: { app: AppInfo; catalog: AppCatalogStore }) {
  const line = tileLine(app);
  return (
    <button type="button" class="apps-tile" data-app-id={app.id} title={app.exec} onClick={() => void catalog.launch(app)}>
      <AppIcon app={app} size={36} />
      <span class="apps-tile__text">
        <span class="apps-tile__name">
          {app.name}
          {app.terminal && <SquareTerminal size={12} class="apps-tile__terminal" aria-hidden="true" />}
        </span>
        {line !== '' && <span class="apps-tile__line">{line}</span>}
      </span>
    </button>
  );
}

function RunningTab({ catalog, winId }: { catalog: AppCatalogStore; winId: string }) {
  const [running, setRunning] = useState<readonly RunningApp[]>([]);
  const minimized = windowStore.get(winId)?.minimized ?? false;
  useEffect(() => {
    if (minimized) return undefined;
    let live = true;
    const poll = () => {
      appsCommands.appsRunning().then(
        (list) => live && setRunning(Array.isArray(list) ? list : []),
        () => live && setRunning([]),
      );
    };
    poll();
    const timer = window.setInterval(poll, RUNNING_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [minimized]);
  if (running.length === 0)
    return <EmptyState glyph={<LayoutGrid size={20} />} title={appsTexts.nothingRunning} text={appsTexts.nothingRunningText} />;
  const apps = catalog.apps.value;
  return (
    <div class="apps-running">
      {running.map((entry) => {
        const app = apps.find((a) => a.id === entry.appId);
        return (
          <div class="apps-running__row" key={entry.pid} data-pid={entry.pid}>
            {app ? <AppIcon app={app} size={30} /> : <span class="apps-running__blank" aria-hidden="true" />}
            <span class="apps-running__name">{entry.name}</span>
            <span class="apps-running__when">{appsTexts.started(timeAgo(entry.startedAt))}</span>
            <span class="apps-running__pid">{appsTexts.pid(entry.pid)}</span>
            <Badge tone="good">{appsTexts.running}</Badge>
          </div>
        );
      })}
    </div>
  );
}

function ToolsTab() {
  const items = launchableItems.value;
  return (
    <div class="apps-tools">
      <div class="apps-tools__grid">
        {items.map((item) => {
          const open = windowStore.byKey(item.key) !== undefined;
          return (
            <button type="button" class="apps-tool" key={item.key} data-tool-key={item.key} onClick={() => item.open()}>
              <ItemPicture item={item} size={40} />
              <span class="apps-tile__text">
                <span class="apps-tile__name">{item.title}</span>
                <span class="apps-tile__line">{item.subtitle}</span>
              </span>
              <span class="apps-tool__badges">
                {item.plugin && !open && <Badge tone="accent">{appsTexts.plugin}</Badge>}
                <Badge tone={open ? 'good' : 'neutral'}>{open ? appsTexts.open : appsTexts.ready}</Badge>
              </span>
            </button>
          );
        })}
      </div>
      <p class="apps-tools__note">{appsTexts.toolsNote}</p>
    </div>
  );
}

export function ApplicationsWindow({ winId, catalog = appCatalogStore }: PageProps & { catalog?: AppCatalogStore }) {
  const [tab, setTab] = useState<Tab>('computer');
  useEffect(() => {
    void catalog.load();
  }, [catalog]);
  return (
    <div class="apps-page">
      <div class="apps-tabs" role="tablist">
        {(Object.keys(appsTexts.tabs) as Tab[]).map((key) => (
          <button key={key} type="button" role="tab" class="apps-tab" data-tab={key} aria-selected={tab === key} onClick={() => setTab(key)}>
            {appsTexts.tabs[key]}
          </button>
        ))}
      </div>
      <div class="apps-body">
        {tab === 'computer' && <ComputerTab catalog={catalog} />}
        {tab === 'running' && <RunningTab catalog={catalog} winId={winId} />}
        {tab === 'tools' && <ToolsTab />}
      </div>
    </div>
  );
}

export const mount = pageMount(ApplicationsWindow);
