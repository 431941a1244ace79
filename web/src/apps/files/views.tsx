// The folder's entries drawn: a virtual list of 30 px rows under a header
// of sort buttons, or a virtual grid of icon cells; only the rows within
// the visible height and six above and below exist in the page.

import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  ArrowDown,
  ArrowUp,
  Cpu,
  Database,
  Disc,
  File,
  FileArchive,
  FileAudio,
  FileCode,
  FileImage,
  FileSpreadsheet,
  FileTerminal,
  FileText,
  FileVideo,
  Folder,
  FolderLock,
  FolderSymlink,
  Link,
  Lock,
  Package,
  Presentation,
  Rocket,
  Unlink,
  type LucideIcon,
} from 'lucide-preact';
import { formatBytes, UNKNOWN } from '../../lib/format';
import { lastComponent, parentFolder } from '../../lib/paths';
import { writableFolder, type PageActions } from './actions';
import { formatModified } from './dates';
import { dropTarget, startDrag } from './dnd';
import { fileKind, isPreviewableImage, type KindIcon } from './kind';
import { renameRange } from './naming';
import type { SortKey } from './listing';
import type { FilesWindow } from './store';
import { filesTexts } from './texts';
import { thumbnailCache, thumbnailKey, type ThumbnailCache } from './thumbnails';
import type { FileEntry } from './types';

export const ROW_HEIGHT = 30;
export const HEADER_HEIGHT = 30;
/** Rows drawn beyond the visible ones, above and below. */
export const OVERSCAN = 6;
export const CELL_WIDTH = 124;
export const CELL_HEIGHT = 128;
export const GRID_MARGIN = 8;
/** The gap kept below a focused row scrolled into view. */
const SPARE = 8;

const ICONS: Record<KindIcon, LucideIcon> = {
  broken: Unlink,
  folder: Folder,
  folderLock: FolderLock,
  folderLink: FolderSymlink,
  data: Database,
  image: FileImage,
  video: FileVideo,
  audio: FileAudio,
  pdf: FileText,
  archive: FileArchive,
  sheet: FileSpreadsheet,
  slides: Presentation,
  document: FileText,
  script: FileTerminal,
  launcher: Rocket,
  package: Package,
  disc: Disc,
  code: FileCode,
  text: FileText,
  program: Cpu,
  file: File,
};

export function KindGlyph({ entry, size }: { entry: FileEntry; size: number }) {
  const kind = fileKind(entry);
  const Icon = ICONS[kind.icon];
  return <Icon size={size} color={kind.color} aria-hidden="true" class="files-kind-icon" />;
}

/** The columns of the list view at a width: which optional ones are shown. */
export function listColumns(width: number, searching: boolean) {
  return {
    folder: searching && width >= 640,
    modified: width >= 440,
    kind: !searching && width >= 600,
  };
}

/** The icon view's column count at a width. */
export function gridColumns(width: number): number {
  return Math.max(1, Math.floor((width - 2 * GRID_MARGIN) / CELL_WIDTH));
}

/** The size of an element, followed as it changes. */
function useSize(ref: { current: HTMLElement | null }) {
  const [size, setSize] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return undefined;
    const measure = () => setSize({ width: element.clientWidth, height: element.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

/** Keeps a band (top and height in content pixels) in view of a scroll container with `above` pixels covered at its top. */
function scrollIntoBand(element: HTMLElement, top: number, height: number, above: number): void {
  if (top - above < element.scrollTop) element.scrollTop = top - above;
  else if (top + height > element.scrollTop + element.clientHeight - SPARE)
    element.scrollTop = top + height - element.clientHeight + SPARE;
}

function Badges({ entry }: { entry: FileEntry }) {
  return (
    <>
      {entry.kind === 'symlink' && !entry.brokenLink && (
        <span class="files-badge" title={entry.linkTarget ? filesTexts.linkTo(entry.linkTarget) : filesTexts.link}>
          <Link size={11} aria-hidden="true" />
        </span>
      )}
      {entry.protection !== 'none' && (
        <span class="files-badge" title={entry.protection === 'readOnly' ? filesTexts.readOnlyTitle : filesTexts.lockedTitle}>
          <Lock size={11} aria-hidden="true" />
        </span>
      )}
    </>
  );
}

/** The name turned into a text field: Enter or leaving commits, Escape cancels. */
function RenameField({ win, entry, actions }: { win: FilesWindow; entry: FileEntry; actions: PageActions }) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useLayoutEffect(() => {
    const field = ref.current;
    if (!field) return;
    field.focus();
    const [start, end] = renameRange(entry.name, entry.isDir);
    field.setSelectionRange(start, end);
  }, [entry.path, entry.name, entry.isDir]);
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    if (name === null) {
      win.renaming.value = null;
      win.listFocusRequest.value += 1;
    } else void actions.commitRename(win, entry, name);
  };
  const stop = (event: Event) => event.stopPropagation();
  return (
    <input
      ref={ref}
      class="files-rename"
      aria-label="New name"
      defaultValue={entry.name}
      onClick={stop}
      onDblClick={stop}
      onPointerDown={stop}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.key === 'Enter') finish(event.currentTarget.value);
        else if (event.key === 'Escape') finish(null);
      }}
      onBlur={(event) => finish(event.currentTarget.value)}
    />
  );
}

interface ViewProps {
  win: FilesWindow;
  actions?: PageActions;
  entries: FileEntry[];
  /** The list's keyboard handler and focus target. */
  onKeyDown: (event: KeyboardEvent) => void;
  listRef: { current: HTMLDivElement | null };
  /** Paths drawn dimmed (cut to the clipboard, hidden). */
  dimmed: (entry: FileEntry) => boolean;
  onEntryMenu?: (entry: FileEntry, index: number, event: MouseEvent) => void;
  onBackgroundMenu?: (event: MouseEvent) => void;
}

function entryHandlers(
  win: FilesWindow,
  entry: FileEntry,
  index: number,
  onEntryMenu: ViewProps['onEntryMenu'],
  actions: PageActions | undefined,
) {
  const renaming = win.renaming.value === entry.path;
  const drag =
    actions && !entry.unsupportedName && !renaming
      ? {
          draggable: true,
          onDragStart: (event: DragEvent) => {
            if (!win.selection.value.has(entry.path)) win.click(index);
            startDrag(
              event,
              win.selected.map((e) => e.path),
            );
          },
        }
      : {};
  const drop = actions && entry.isDir ? dropTarget(win, actions, entry.path) : {};
  return {
    ...drag,
    ...drop,
    onClick: (event: MouseEvent) => {
      event.stopPropagation();
      win.click(index, { shift: event.shiftKey, ctrl: event.ctrlKey || event.metaKey });
    },
    onDblClick: (event: MouseEvent) => {
      event.stopPropagation();
      void win.open(entry);
    },
    onContextMenu: (event: MouseEvent) => {
      if (!onEntryMenu) return;
      event.preventDefault();
      event.stopPropagation();
      onEntryMenu(entry, index, event);
    },
  };
}

function SortButton({ win, sortKey, label }: { win: FilesWindow; sortKey: SortKey; label: string }) {
  const sort = win.sort.value;
  const current = sort.key === sortKey;
  const Arrow = sort.dir === 1 ? ArrowUp : ArrowDown;
  return (
    <button type="button" class="files-sort" data-sort={sortKey} aria-pressed={current} onClick={() => win.sortBy(sortKey)}>
      {label}
      {current && <Arrow size={12} aria-hidden="true" />}
    </button>
  );
}

function containerProps(props: ViewProps, className: string): JSX.HTMLAttributes<HTMLDivElement> {
  const { win, actions } = props;
  const current = win.current;
  const drop = actions && current !== null && writableFolder(win) && win.mode.value === 'dir' ? dropTarget(win, actions, current) : {};
  return {
    ...drop,
    class: className,
    tabIndex: 0,
    role: 'listbox',
    'aria-multiselectable': true,
    onKeyDown: props.onKeyDown,
    onClick: (event: MouseEvent) => {
      if (event.target === event.currentTarget || (event.target as HTMLElement).classList.contains('files-rows'))
        props.win.clickBackground();
    },
    onContextMenu: (event: MouseEvent) => {
      if (!props.onBackgroundMenu) return;
      event.preventDefault();
      props.win.clickBackground();
      props.onBackgroundMenu(event);
    },
  };
}

export function ListView(props: ViewProps) {
  const { win, entries, listRef, dimmed, onEntryMenu } = props;
  const size = useSize(listRef);
  const [scrollTop, setScrollTop] = useState(0);
  const searching = win.mode.value === 'search';
  const columns = listColumns(size.width, searching);
  const focus = win.focus.value;
  const selection = win.selection.value;
  useEffect(() => {
    win.columns.value = 1;
  }, [win]);
  useEffect(() => {
    const element = listRef.current;
    if (element && focus >= 0) scrollIntoBand(element, HEADER_HEIGHT + focus * ROW_HEIGHT, ROW_HEIGHT, HEADER_HEIGHT);
  }, [focus, listRef]);
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(entries.length, Math.ceil((scrollTop + size.height) / ROW_HEIGHT) + OVERSCAN);
  const template = ['minmax(0, 1fr)', columns.folder && '160px', '84px', columns.modified && '150px', columns.kind && '130px']
    .filter(Boolean)
    .join(' ');
  const rows: JSX.Element[] = [];
  for (let index = first; index < last; index += 1) {
    const entry = entries[index]!;
    const kind = fileKind(entry);
    rows.push(
      <div
        key={entry.path}
        class="files-row"
        role="option"
        data-path={entry.path}
        data-index={index}
        aria-selected={selection.has(entry.path)}
        data-focused={index === focus ? '' : undefined}
        data-dimmed={dimmed(entry) ? '' : undefined}
        style={{ top: `${index * ROW_HEIGHT}px`, gridTemplateColumns: template }}
        {...entryHandlers(win, entry, index, onEntryMenu, props.actions)}
      >
        <span class="files-cell files-cell--name">
          <KindGlyph entry={entry} size={16} />
          {win.renaming.value === entry.path && props.actions ? (
            <RenameField win={win} entry={entry} actions={props.actions} />
          ) : (
            <span class="files-name">{entry.name}</span>
          )}
          <Badges entry={entry} />
        </span>
        {columns.folder && <span class="files-cell files-cell--folder">{lastComponent(parentFolder(entry.path))}</span>}
        <span class="files-cell files-cell--size">{entry.isDir ? UNKNOWN : formatBytes(entry.size)}</span>
        {columns.modified && <span class="files-cell files-cell--modified">{formatModified(entry.modified)}</span>}
        {columns.kind && <span class="files-cell files-cell--kind">{kind.label}</span>}
      </div>,
    );
  }
  return (
    <div {...containerProps(props, 'files-list')} ref={listRef} onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}>
      <div class="files-header" style={{ gridTemplateColumns: template }}>
        <SortButton win={win} sortKey="name" label={filesTexts.columns.name} />
        {columns.folder && <span class="files-header__plain">{filesTexts.columns.folder}</span>}
        <SortButton win={win} sortKey="size" label={filesTexts.columns.size} />
        {columns.modified && <SortButton win={win} sortKey="modified" label={filesTexts.columns.modified} />}
        {columns.kind && <SortButton win={win} sortKey="kind" label={filesTexts.columns.kind} />}
      </div>
      <div class="files-rows" style={{ height: `${entries.length * ROW_HEIGHT}px` }}>
        {rows}
      </div>
    </div>
  );
}

function Thumbnail({ entry, cache }: { entry: FileEntry; cache: ThumbnailCache }) {
  const key = thumbnailKey(entry);
  const [url, setUrl] = useState<string | null | undefined>(() => cache.peek(key));
  useEffect(() => {
    let live = true;
    setUrl(cache.peek(key));
    void cache.get(entry).then((answer) => live && setUrl(answer));
    return () => {
      live = false;
    };
  }, [key, cache]);
  // Only a picture the core made goes into the page, and only as an image.
  if (typeof url === 'string' && url.startsWith('data:image/'))
    return <img class="files-thumb" src={url} alt="" draggable={false} />;
  return <KindGlyph entry={entry} size={44} />;
}

export function IconView(props: ViewProps & { cache?: ThumbnailCache }) {
  const { win, entries, listRef, dimmed, onEntryMenu, cache = thumbnailCache } = props;
  const size = useSize(listRef);
  const [scrollTop, setScrollTop] = useState(0);
  const columns = gridColumns(size.width);
  const focus = win.focus.value;
  const selection = win.selection.value;
  useEffect(() => {
    win.columns.value = columns;
  }, [win, columns]);
  useEffect(() => {
    const element = listRef.current;
    if (element && focus >= 0) {
      const row = Math.floor(focus / columns);
      scrollIntoBand(element, GRID_MARGIN + row * CELL_HEIGHT, CELL_HEIGHT, 0);
    }
  }, [focus, columns, listRef]);
  const rowCount = Math.ceil(entries.length / columns);
  const firstRow = Math.max(0, Math.floor(scrollTop / CELL_HEIGHT) - OVERSCAN);
  const lastRow = Math.min(rowCount, Math.ceil((scrollTop + size.height) / CELL_HEIGHT) + OVERSCAN);
  const cells: JSX.Element[] = [];
  for (let index = firstRow * columns; index < Math.min(entries.length, lastRow * columns); index += 1) {
    const entry = entries[index]!;
    const row = Math.floor(index / columns);
    const column = index % columns;
    cells.push(
      <div
        key={entry.path}
        class="files-cell-icon"
        role="option"
        data-path={entry.path}
        data-index={index}
        aria-selected={selection.has(entry.path)}
        data-focused={index === focus ? '' : undefined}
        data-dimmed={dimmed(entry) ? '' : undefined}
        title={entry.name}
        style={{ left: `${GRID_MARGIN + column * CELL_WIDTH}px`, top: `${GRID_MARGIN + row * CELL_HEIGHT}px` }}
        {...entryHandlers(win, entry, index, onEntryMenu, props.actions)}
      >
        <span class="files-cell-icon__picture">
          {isPreviewableImage(entry) ? <Thumbnail entry={entry} cache={cache} /> : <KindGlyph entry={entry} size={44} />}
        </span>
        <span class="files-cell-icon__name">
          {win.renaming.value === entry.path && props.actions ? (
            <RenameField win={win} entry={entry} actions={props.actions} />
          ) : (
            entry.name
          )}
          <Badges entry={entry} />
        </span>
      </div>,
    );
  }
  return (
    <div
      {...containerProps(props, 'files-grid')}
      ref={listRef}
      data-columns={columns}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
    >
      <div class="files-rows" style={{ height: `${rowCount * CELL_HEIGHT + 2 * GRID_MARGIN}px` }}>
        {cells}
      </div>
    </div>
  );
}
