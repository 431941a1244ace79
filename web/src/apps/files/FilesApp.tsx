// The Files window: places at the left, the toolbar with the location bar
// and the filter, the folder's entries in list or icon view, and the status
// bar. Every change to files goes through the file commands.

import { useEffect, useMemo, useRef } from 'preact/hooks';
import {
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  Computer,
  Copy,
  Download,
  Ellipsis,
  FileText,
  Folder,
  FolderOpen,
  FolderPlus,
  HardDrive,
  House,
  Image,
  LayoutGrid,
  List,
  LoaderCircle,
  Lock,
  Monitor,
  Music,
  PanelRight,
  Scissors,
  Search,
  SearchX,
  Trash2,
  Usb,
  Video,
  X,
  type LucideIcon,
} from 'lucide-preact';
import { insideProgram } from '../../lib/bridge';
import { EmptyState } from '../../lib/controls';
import { formatBytes, percentOf } from '../../lib/format';
import { isInside } from '../../lib/paths';
import { registerFileDrop } from '../../shell/filedrop';
import { systemStore } from '../../shell/system';
import { Spinner, type PageProps } from '../../shell/windows/page';
import { windowStore } from '../../shell/windows/store';
import { pageActions, type PageActions } from './actions';
import { DetailsPane } from './DetailsPane';
import { FilesDialogs } from './dialogs';
import { EditorView } from './EditorView';
import { dropTarget } from './dnd';
import { JobPanel } from './jobs';
import { breadcrumb, locationText, rootLabel, rootPath, rootTitle, segmentLabel } from './location';
import { FilesWindow, type FilesWindowOptions } from './store';
import { filesTexts } from './texts';
import type { FileEntry, Place } from './types';
import { backgroundMenu, ContextMenu, itemMenu } from './menus';
import { TrashPanel } from './TrashPanel';
import { IconView, ListView } from './views';
import { ViewerView } from './ViewerView';
import './files.css';

const PLACE_ICONS: Record<string, LucideIcon> = {
  files: FolderOpen,
  usb: Usb,
  quibos: HardDrive,
  home: House,
  desktop: Monitor,
  documents: FileText,
  downloads: Download,
  music: Music,
  pictures: Image,
  videos: Video,
  computer: Computer,
  drive: HardDrive,
};

const SECTIONS = ['quibos', 'computer', 'drives'] as const;

function Sidebar({ win, actions }: { win: FilesWindow; actions: PageActions }) {
  const places = win.places.value;
  const current = win.mode.value === 'trash' ? null : win.current;
  const files = places.find((place) => place.id === 'files');
  let highlighted: Place | undefined;
  if (current !== null) {
    for (const place of places) {
      if (isInside(current, place.path) && (!highlighted || place.path.length > highlighted.path.length)) highlighted = place;
    }
  }
  const used = files && typeof files.totalBytes === 'number' && typeof files.freeBytes === 'number' ? files.totalBytes - files.freeBytes : null;
  return (
    <nav class="files-side">
      {files && typeof files.totalBytes === 'number' && (
        <div class="files-storage">
          <div class="files-storage__title">{files.usb ? filesTexts.usbStorage : filesTexts.storage}</div>
          <div class="files-storage__bar">
            <span style={{ width: `${percentOf(used, files.totalBytes) ?? 0}%` }} />
          </div>
          <div class="files-storage__text">{filesTexts.freeOf(formatBytes(files.freeBytes), formatBytes(files.totalBytes))}</div>
        </div>
      )}
      {SECTIONS.map((section) => {
        const inSection = places.filter((place) => place.section === section);
        if (inSection.length === 0) return null;
        return (
          <div class="files-side__section" key={section}>
            <div class="files-side__heading">{filesTexts.sections[section]}</div>
            {inSection.map((place) => {
              const Icon = PLACE_ICONS[place.icon] ?? HardDrive;
              return (
                <button
                  type="button"
                  key={place.id}
                  class="files-place"
                  data-place={place.id}
                  title={place.path}
                  aria-current={highlighted === place ? 'true' : undefined}
                  onClick={() => win.navigate(place.path)}
                  {...dropTarget(win, actions, place.path)}
                >
                  <Icon size={15} aria-hidden="true" />
                  <span class="files-place__text">
                    <span class="files-place__label">{place.label}</span>
                    {place.detail !== null && <span class="files-place__detail">{place.detail}</span>}
                  </span>
                </button>
              );
            })}
          </div>
        );
      })}
      <button
        type="button"
        class="files-place files-place--trash"
        data-place="trash"
        aria-current={win.mode.value === 'trash' ? 'true' : undefined}
        onClick={() => win.setTrash()}
      >
        <Trash2 size={15} aria-hidden="true" />
        <span class="files-place__label">{filesTexts.trash}</span>
      </button>
    </nav>
  );
}

function LocationBar({ win, actions }: { win: FilesWindow; actions: PageActions }) {
  const mode = win.mode.value;
  const listing = win.listing.value;
  const pathInput = win.pathInput.value;
  if (mode === 'trash') return <div class="files-location files-location--trash">{filesTexts.trash}</div>;
  if (pathInput !== null) {
    return (
      <input
        class="files-location files-path"
        aria-label={filesTexts.pathField}
        value={pathInput}
        ref={(element) => element?.focus()}
        onInput={(event) => (win.pathInput.value = event.currentTarget.value)}
        onKeyDown={(event) => {
          event.stopPropagation();
          if (event.key === 'Enter') {
            event.preventDefault();
            win.goTyped(event.currentTarget.value);
          } else if (event.key === 'Escape') {
            event.preventDefault();
            win.pathInput.value = null;
            win.listFocusRequest.value += 1;
          }
        }}
        onBlur={() => {
          if (win.pathInput.peek() !== null) win.pathInput.value = null;
        }}
      />
    );
  }
  const location = listing?.location;
  const root = location
    ? rootPath(location, { quibosFolder: systemStore.boot.value?.root ?? null, homePath: win.homePath })
    : null;
  const segments = listing ? breadcrumb(listing.path, root) : [];
  return (
    <div class="files-location" title={filesTexts.crumbTitle} onDblClick={() => win.showPathInput()}>
      {location && (
        <button
          type="button"
          class="files-crumb files-crumb--root"
          title={rootTitle(location)}
          onClick={() => win.navigate(root ?? segments[0]?.path ?? '/')}
        >
          {rootLabel(location)}
        </button>
      )}
      {mode === 'search' && <span class="files-crumb__results">{filesTexts.resultsIn}</span>}
      {segments.map((segment) => (
        <button
          type="button"
          key={segment.path + (segment.collapsed ? '…' : '')}
          class="files-crumb"
          data-crumb={segment.path}
          onClick={() => win.navigate(segment.path)}
          {...dropTarget(win, actions, segment.path)}
        >
          {segment.collapsed ? segment.label : segmentLabel(segment)}
        </button>
      ))}
      {listing?.protection === 'readOnly' && (
        <span class="files-readonly" title={filesTexts.readOnlyTitle}>
          <Lock size={11} aria-hidden="true" />
          {filesTexts.readOnly}
        </span>
      )}
      {win.loading.value && <LoaderCircle size={14} class="files-loading" aria-hidden="true" />}
    </div>
  );
}

function FilterBox({ win, filterRef }: { win: FilesWindow; filterRef: { current: HTMLInputElement | null } }) {
  const search = win.search.value;
  const value = win.mode.value === 'search' && search ? search.query : win.filter.value;
  return (
    <label class="files-filter">
      <Search size={14} aria-hidden="true" />
      <input
        ref={filterRef}
        class="files-filter__field"
        placeholder={filesTexts.filter}
        value={value}
        onInput={(event) => win.setFilter(event.currentTarget.value)}
        onKeyDown={(event) => {
          event.stopPropagation();
          if (event.key === 'Enter') {
            event.preventDefault();
            void win.startSearch(value);
          } else if (event.key === 'Escape') {
            event.preventDefault();
            win.clearFilter();
          } else if (event.key === 'ArrowDown') {
            event.preventDefault();
            win.listFocusRequest.value += 1;
          }
        }}
      />
      {(value !== '' || search !== null) && (
        <button type="button" class="files-filter__clear" title={filesTexts.clearSearch} aria-label={filesTexts.clearSearch} onClick={() => win.clearFilter()}>
          <X size={13} aria-hidden="true" />
        </button>
      )}
    </label>
  );
}

function Toolbar({
  win,
  actions,
  filterRef,
}: {
  win: FilesWindow;
  actions: PageActions;
  filterRef: { current: HTMLInputElement | null };
}) {
  const mode = win.mode.value;
  const listing = win.listing.value;
  const grid = win.view === 'grid';
  const details = win.settings.read('files.details') !== false;
  const writable = listing !== null && listing.writable && listing.protection !== 'readOnly';
  return (
    <div class="files-toolbar">
      <button type="button" class="files-tool" data-tool="back" title={filesTexts.back} aria-label={filesTexts.back} disabled={win.back.value.length === 0} onClick={() => win.goBack()}>
        <ArrowLeft size={16} aria-hidden="true" />
      </button>
      <button type="button" class="files-tool" data-tool="forward" title={filesTexts.forward} aria-label={filesTexts.forward} disabled={win.forward.value.length === 0} onClick={() => win.goForward()}>
        <ArrowRight size={16} aria-hidden="true" />
      </button>
      <button type="button" class="files-tool" data-tool="up" title={filesTexts.up} aria-label={filesTexts.up} disabled={!win.canGoUp} onClick={() => win.goUp()}>
        <ArrowUp size={16} aria-hidden="true" />
      </button>
      <LocationBar win={win} actions={actions} />
      {mode !== 'trash' && <FilterBox win={win} filterRef={filterRef} />}
      <button
        type="button"
        class="files-tool"
        data-tool="new-folder"
        title={filesTexts.newFolder}
        aria-label={filesTexts.newFolder}
        disabled={!(writable && mode === 'dir')}
        onClick={() => win.actions.newFolder?.(win)}
      >
        <FolderPlus size={16} aria-hidden="true" />
      </button>
      <button
        type="button"
        class="files-tool"
        data-tool="view"
        title={grid ? filesTexts.viewAsList : filesTexts.viewAsIcons}
        aria-label={grid ? filesTexts.viewAsList : filesTexts.viewAsIcons}
        onClick={() => win.toggleView()}
      >
        {grid ? <List size={16} aria-hidden="true" /> : <LayoutGrid size={16} aria-hidden="true" />}
      </button>
      <button type="button" class="files-tool" data-tool="details" title={filesTexts.details} aria-label={filesTexts.details} aria-pressed={details} onClick={() => win.toggleDetails()}>
        <PanelRight size={16} aria-hidden="true" />
      </button>
      <button
        type="button"
        class="files-tool"
        data-tool="more"
        title={filesTexts.more}
        aria-label={filesTexts.more}
        onClick={(event) => win.actions.backgroundMenu?.(win, event.clientX - 220, event.clientY + 14)}
      >
        <Ellipsis size={16} aria-hidden="true" />
      </button>
    </div>
  );
}

function EmptyList({ win }: { win: FilesWindow }) {
  const mode = win.mode.value;
  const listing = win.listing.value;
  const search = win.search.value;
  if (mode === 'search' && search) {
    if (search.result === null) return <Spinner />;
    return (
      <EmptyState
        glyph={<SearchX size={20} />}
        title={filesTexts.nothingNamed(search.query)}
        text={filesTexts.searched(search.result.scanned.toLocaleString(), listing?.name ?? '')}
      />
    );
  }
  if (win.error.value !== null) return <EmptyState glyph={<Folder size={20} />} title={filesTexts.cantBeOpened} text={win.error.value} />;
  if (listing === null) return <Spinner />;
  const filter = win.filter.value.trim();
  if (filter !== '' && listing.entries.length > 0)
    return <EmptyState glyph={<Search size={20} />} title={filesTexts.noMatch(filter)} text={filesTexts.noMatchText} />;
  const writable = listing.writable && listing.protection !== 'readOnly';
  return (
    <EmptyState
      glyph={<FolderOpen size={20} />}
      title={filesTexts.empty}
      text={writable ? filesTexts.emptyWritable : filesTexts.emptyReadOnly}
    />
  );
}

function StatusBar({ win, entries }: { win: FilesWindow; entries: FileEntry[] }) {
  const mode = win.mode.value;
  const location = win.listing.value?.location;
  const selected = mode === 'trash' ? [] : win.selected;
  const bytes = selected.filter((entry) => !entry.isDir).reduce((sum, entry) => sum + entry.size, 0);
  const clipboard = win.ops.clipboard.value;
  return (
    <div class="files-status">
      {mode !== 'trash' && (
        <span class="files-status__count">
          {filesTexts.items(entries.length)}
          {selected.length > 0 && filesTexts.selected(selected.length) + (bytes > 0 ? ` (${formatBytes(bytes)})` : '')}
        </span>
      )}
      <span class="files-status__spacer" />
      {clipboard && (
        <span class="files-status__clipboard">
          {clipboard.op === 'cut' ? <Scissors size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
          {`${clipboard.paths.length.toLocaleString()} on clipboard`}
        </span>
      )}
      {location && <span class="files-status__location">{locationText(location)}</span>}
      {!insideProgram && <span class="files-status__preview">{filesTexts.designPreview}</span>}
    </div>
  );
}

/** The windows by their root element, for drops from the host. */
const windowsByRoot = new Map<Element, FilesWindow>();
let hostDrops: (() => void) | null = null;

/** Host files dropped on a Files drop target are copied into its folder, never moved. */
function takeHostDrops(actions: PageActions): void {
  hostDrops ??= registerFileDrop('files', (paths, element) => {
    const root = element.closest('.files-app');
    const win = root ? windowsByRoot.get(root) : undefined;
    const folder = element.getAttribute('data-drop-path');
    if (win && folder) void actions.startTransfer(win, 'copy', paths, folder);
  });
}

export function FilesApp({
  winId,
  props,
  options,
  actions = pageActions,
}: PageProps & { options?: FilesWindowOptions; actions?: PageActions }) {
  const win = useMemo(() => new FilesWindow({ actions, ...options }), [options, actions]);
  const rootRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const root = rootRef.current;
    if (!root) return undefined;
    takeHostDrops(actions);
    windowsByRoot.set(root, win);
    return () => void windowsByRoot.delete(root);
  }, [win, actions]);
  const listRef = useRef<HTMLDivElement | null>(null);
  const filterRef = useRef<HTMLInputElement | null>(null);
  const path = typeof props.path === 'string' && props.path !== '' ? props.path : null;

  // The window starts once, at its first path; a later path is followed below.
  const firstPath = useRef(path);
  useEffect(() => {
    win.start(firstPath.current);
    return () => win.dispose();
  }, [win]);
  const lastPath = useRef(path);
  useEffect(() => {
    if (path !== null && path !== lastPath.current) win.navigate(path);
    lastPath.current = path;
  }, [path, win]);

  const isFocused = windowStore.focusedId.value === winId;
  const wasFocused = useRef(isFocused);
  useEffect(() => {
    if (isFocused && !wasFocused.current) win.focused();
    wasFocused.current = isFocused;
  }, [isFocused, win]);

  const listFocus = win.listFocusRequest.value;
  useEffect(() => {
    if (listFocus > 0) listRef.current?.focus();
  }, [listFocus]);
  const filterFocus = win.filterFocusRequest.value;
  useEffect(() => {
    if (filterFocus > 0) filterRef.current?.focus();
  }, [filterFocus]);

  const entries = win.displayed.value;
  const mode = win.mode.value;
  const clipboard = win.ops.clipboard.value;
  const cut = clipboard?.op === 'cut' ? new Set(clipboard.paths) : null;
  const dimmed = (entry: FileEntry) => entry.hidden || (cut !== null && cut.has(entry.path));
  const onKeyDown = (event: KeyboardEvent) => {
    const handled = win.key({
      key: event.key,
      code: event.code,
      ctrl: event.ctrlKey || event.metaKey,
      shift: event.shiftKey,
      alt: event.altKey,
    });
    if (handled) {
      event.preventDefault();
      event.stopPropagation();
    }
  };
  const View = win.view === 'grid' ? IconView : ListView;
  const search = win.search.value;
  const menu = win.menu.value;
  const editor = win.editor.value;
  const viewer = win.viewer.value;
  const closeMenu = useMemo(() => () => (win.menu.value = null), [win]);
  return (
    <div
      class="files-app"
      ref={rootRef}
      data-folder={win.current ?? undefined}
      data-loading={win.loading.value ? '' : undefined}
      data-viewing={viewer ? '' : undefined}
    >
      <Sidebar win={win} actions={actions} />
      <div class="files-main">
        <Toolbar win={win} actions={actions} filterRef={filterRef} />
        {mode === 'search' && search?.result?.truncated === true && <div class="files-truncated">{filesTexts.truncatedSearch}</div>}
        <div class="files-body">
          {mode === 'trash' ? (
            <TrashPanel win={win} />
          ) : (
            <>
              <View
                win={win}
                actions={actions}
                entries={entries}
                onKeyDown={onKeyDown}
                listRef={listRef}
                dimmed={dimmed}
                onEntryMenu={(entry, index, event) => {
                  if (!win.selection.value.has(entry.path)) win.click(index);
                  win.menu.value = { x: event.clientX, y: event.clientY, entries: win.selected };
                }}
                onBackgroundMenu={(event) => (win.menu.value = { x: event.clientX, y: event.clientY, entries: null })}
              />
              {(entries.length === 0 || win.error.value !== null) && (
                <div class="files-empty">
                  <EmptyList win={win} />
                </div>
              )}
              {win.settings.read('files.details') !== false && <DetailsPane win={win} actions={actions} />}
            </>
          )}
        </div>
        <JobPanel ops={win.ops} />
        <StatusBar win={win} entries={entries} />
      </div>
      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          items={menu.entries ? itemMenu(win, menu.entries, actions) : backgroundMenu(win, actions)}
          onClose={closeMenu}
        />
      )}
      <FilesDialogs win={win} actions={actions} />
      {editor && <EditorView key={editor.entry.path} win={win} session={editor} />}
      {viewer && <ViewerView win={win} viewer={viewer} />}
    </div>
  );
}
