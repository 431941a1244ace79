// The "Open with" dialog: the applications recommended for the file, the
// default one first, and a search of the whole catalogue.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Star, Terminal } from 'lucide-preact';
import type { AppInfo } from '../../api/apps';
import { Button, Modal } from '../../lib/controls';
import { AppIcon } from '../apps/AppIcon';
import { appCatalogStore, type AppCatalogStore } from '../../shell/launcher/catalog';
import { Spinner } from '../../shell/windows/page';
import type { PageActions } from './actions';
import { fileKind } from './kind';
import { fullList, openWithTexts, recommendedApps, showsFullList, type AppsForFile } from './openwith';
import type { FilesWindow } from './store';
import type { FileEntry } from './types';

export const OPEN_WITH_WIDTH = 480;

function AppRow({ app, isDefault, onChoose }: { app: AppInfo; isDefault: boolean; onChoose: () => void }) {
  return (
    <button type="button" class="files-app-row" data-app-id={app.id} onClick={onChoose}>
      <AppIcon app={app} size={26} />
      <span class="files-app-row__text">
        <span class="files-app-row__name">
          {app.name}
          {isDefault && (
            <span class="files-app-row__default">
              <Star size={11} aria-hidden="true" />
              {openWithTexts.isDefault}
            </span>
          )}
        </span>
        {app.comment && <span class="files-app-row__comment">{app.comment}</span>}
      </span>
      {app.terminal && (
        <span class="files-app-row__terminal" title={openWithTexts.terminal}>
          <Terminal size={13} aria-label={openWithTexts.terminal} />
        </span>
      )}
    </button>
  );
}

export function OpenWithDialog({
  win,
  entry,
  actions,
  catalog = appCatalogStore,
}: {
  win: FilesWindow;
  entry: FileEntry;
  actions: PageActions;
  catalog?: AppCatalogStore;
}) {
  const [answer, setAnswer] = useState<AppsForFile | null>(null);
  const [query, setQuery] = useState('');
  const [showAll, setShowAll] = useState(false);
  useEffect(() => {
    let live = true;
    void catalog.load();
    const none: AppsForFile = { mime: entry.mime, appIds: [], defaultApp: null };
    win.detailCalls.appsFor(entry.path).then(
      (found) => live && setAnswer((found as AppsForFile | null) ?? none),
      () => live && setAnswer(none),
    );
    return () => void (live = false);
  }, [win, entry, catalog]);
  const apps = catalog.apps.value;
  const loaded = answer !== null && (catalog.loaded.value || catalog.error.value !== null);
  const recommended = useMemo(() => (answer ? recommendedApps(answer, apps) : []), [answer, apps]);
  const full = showsFullList(query, showAll, recommended);
  const rows = full ? fullList(apps, query, showAll, recommended) : [];
  const search = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (loaded) search.current?.focus();
  }, [loaded]);
  const t = openWithTexts;
  const choose = (app: AppInfo) => void actions.openWithApp(win, entry, app);
  const close = () => (win.dialog.value = null);
  return (
    <Modal title={t.title(entry.name)} width={OPEN_WITH_WIDTH} onClose={close}>
      {!loaded ? (
        <Spinner />
      ) : (
        <div class="files-openwith">
          {recommended.length > 0 && (
            <>
              <div class="files-openwith__heading">{t.recommendedFor(fileKind(entry).label)}</div>
              <div class="files-openwith__list" data-list="recommended">
                {recommended.map((app) => (
                  <AppRow key={app.id} app={app} isDefault={app.id === answer.defaultApp} onChoose={() => choose(app)} />
                ))}
              </div>
            </>
          )}
          <input
            class="files-openwith__search"
            ref={search}
            placeholder={recommended.length > 0 ? t.searchAll : t.search}
            value={query}
            onInput={(event) => setQuery(event.currentTarget.value)}
          />
          {full && (
            <div class="files-openwith__list" data-list="all">
              {rows.length === 0 ? (
                <div class="files-openwith__none">{t.noMatch}</div>
              ) : (
                rows.map((app) => (
                  <AppRow key={app.id} app={app} isDefault={app.id === answer.defaultApp} onChoose={() => choose(app)} />
                ))
              )}
            </div>
          )}
          {!full && query.trim() === '' && recommended.length > 0 && (
            <Button variant="ghost" onClick={() => setShowAll(true)}>
              {t.showAll}
            </Button>
          )}
          <p class="files-openwith__footer">{t.footer}</p>
        </div>
      )}
    </Modal>
  );
}
