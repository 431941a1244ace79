// The details pane at the right of the list: the shown folder and where it
// lives when nothing is selected, one entry's preview, facts and buttons, or
// a summary of several selected entries.

import { Folder, Terminal } from 'lucide-preact';
import { Button } from '../../lib/controls';
import { formatBytes } from '../../lib/format';
import { lastComponent, parentFolder } from '../../lib/paths';
import { Spinner } from '../../shell/windows/page';
import type { PageActions } from './actions';
import { formatModified } from './dates';
import { fileKind } from './kind';
import { firstLines, locationCard, paneTexts, selectionSize } from './pane';
import type { FilesWindow } from './store';
import type { DriveLocation, FileEntry, FolderListing } from './types';
import { KindGlyph } from './views';

function LocationCardView({ location }: { location: DriveLocation }) {
  const card = locationCard(location);
  return (
    <div class="files-pane__card" data-accent={card.accent ? '' : undefined}>
      <div class="files-pane__card-title">{card.title}</div>
      {card.mountPoint && <div class="files-pane__card-line">{card.mountPoint}</div>}
      {card.facts.length > 0 && <div class="files-pane__card-line">{card.facts.join(' · ')}</div>}
      {card.usage && (
        <>
          <div class="files-pane__bar">
            <span style={{ width: `${card.usage.percent}%` }} />
          </div>
          <div class="files-pane__card-line">{card.usage.text}</div>
        </>
      )}
      {card.note && <div class="files-pane__note">{card.note}</div>}
    </div>
  );
}

function FolderSummary({ listing, actions }: { listing: FolderListing; actions: PageActions }) {
  const t = paneTexts;
  const note =
    listing.protection === 'readOnly' ? t.readOnlyData : !listing.writable ? t.notWritable : null;
  return (
    <div class="files-pane__body" data-pane="folder">
      <div class="files-pane__picture">
        <Folder size={56} aria-hidden="true" color="#60a5fa" />
      </div>
      <div class="files-pane__name">{listing.path === '/' ? '/' : listing.name}</div>
      <div class="files-pane__kind">
        {t.items(listing.entries.length)}
        {listing.truncated && t.cutShort}
      </div>
      <LocationCardView location={listing.location} />
      {note && <div class="files-pane__note">{note}</div>}
      <div class="files-pane__buttons">
        <Button icon={<Terminal size={14} />} onClick={() => actions.openTerminalAt(listing.path)}>
          {t.openInTerminal}
        </Button>
      </div>
    </div>
  );
}

function PreviewArea({ win, entry }: { win: FilesWindow; entry: FileEntry }) {
  const state = win.pane.state.value;
  if (state === null || state.path !== entry.path) return <KindGlyph entry={entry} size={56} />;
  if (state.status === 'loading') return <Spinner />;
  if (state.status === 'failed') return <KindGlyph entry={entry} size={56} />;
  const preview = state.preview;
  if (preview.kind === 'image' && preview.dataUrl) return <img class="files-pane__image" src={preview.dataUrl} alt="" draggable={false} />;
  if (preview.kind === 'text' && preview.text !== null) return <pre class="files-pane__text">{firstLines(preview.text)}</pre>;
  return <KindGlyph entry={entry} size={56} />;
}

function OneEntry({ win, entry, actions }: { win: FilesWindow; entry: FileEntry; actions: PageActions }) {
  const t = paneTexts;
  const state = win.pane.state.value;
  const mine = state !== null && state.path === entry.path ? state : null;
  const textPreview = mine?.status === 'ready' && mine.preview.kind === 'text' ? mine.preview : null;
  const parent = parentFolder(entry.path);
  const rows: [string, string][] = [];
  if (!entry.isDir) rows.push([t.size, formatBytes(entry.size)]);
  rows.push([t.modified, formatModified(entry.modified)], [t.folder, parent === '/' ? '/' : lastComponent(parent)]);
  if (entry.kind === 'symlink' && entry.linkTarget) rows.push([t.linksTo, entry.linkTarget]);
  if (entry.protection !== 'none') rows.push([t.protection, entry.protection === 'readOnly' ? t.protectionReadOnly : t.protectionLocked]);
  return (
    <div class="files-pane__body" data-pane="entry">
      <div class="files-pane__picture">
        <PreviewArea win={win} entry={entry} />
      </div>
      <div class="files-pane__name">{entry.name}</div>
      <div class="files-pane__kind">{fileKind(entry).label}</div>
      <dl class="files-pane__rows">
        {rows.map(([label, value]) => (
          <div class="files-pane__row" key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {mine?.status === 'failed' && <div class="files-pane__error">{mine.error}</div>}
      <div class="files-pane__buttons">
        <Button variant="primary" onClick={() => void win.open(entry)}>
          {t.open}
        </Button>
        {!entry.isDir && <Button onClick={() => actions.openWith(win, entry)}>{t.openWith}</Button>}
        {textPreview && (
          <Button onClick={() => win.edit(entry, textPreview)}>{textPreview.editable ? t.edit : t.view}</Button>
        )}
        {!entry.isDir && <Button onClick={() => actions.askClaude([entry])}>{t.askClaude}</Button>}
        {entry.isDir && <Button onClick={() => actions.openTerminalAt(entry.path)}>{t.terminalHere}</Button>}
        <Button onClick={() => actions.properties(win, entry)}>{t.properties}</Button>
      </div>
    </div>
  );
}

function Several({ entries, actions }: { entries: FileEntry[]; actions: PageActions }) {
  const t = paneTexts;
  return (
    <div class="files-pane__body" data-pane="several">
      <div class="files-pane__stack">
        {entries.slice(0, 3).map((entry, i) => (
          <span key={entry.path} class="files-pane__stacked" style={{ transform: `rotate(${(i - 1) * 8}deg)` }}>
            <KindGlyph entry={entry} size={44} />
          </span>
        ))}
      </div>
      <div class="files-pane__name">{t.selected(entries.length)}</div>
      <div class="files-pane__kind">{selectionSize(entries)}</div>
      {entries.every((entry) => !entry.isDir) && (
        <div class="files-pane__buttons">
          <Button onClick={() => actions.askClaude(entries)}>{t.askClaudeMany}</Button>
        </div>
      )}
    </div>
  );
}

export function DetailsPane({ win, actions }: { win: FilesWindow; actions: PageActions }) {
  const listing = win.listing.value;
  const selected = win.selected;
  let body = null;
  if (listing !== null) {
    if (selected.length === 0) body = <FolderSummary listing={listing} actions={actions} />;
    else if (selected.length === 1) body = <OneEntry win={win} entry={selected[0]!} actions={actions} />;
    else body = <Several entries={selected} actions={actions} />;
  }
  return <aside class="files-pane">{body}</aside>;
}
