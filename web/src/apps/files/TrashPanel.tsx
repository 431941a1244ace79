// The Trash view in place of the folder list: what the Trash holds, newest
// where the core puts it, with Restore, Delete for good and Empty Trash.

import { File, Folder, LoaderCircle, Trash2 } from 'lucide-preact';
import { Button, EmptyState, Modal } from '../../lib/controls';
import { formatBytes, timeAgo, UNKNOWN } from '../../lib/format';
import { parentFolder } from '../../lib/paths';
import type { FilesWindow } from './store';
import { trashTexts, type TrashView } from './trash';

function Confirmation({ trash }: { trash: TrashView }) {
  const question = trash.question();
  if (question === null) return null;
  const cancel = () => (trash.confirming.value = null);
  return (
    <Modal
      title={question.title}
      glyph={<Trash2 size={18} />}
      tone="danger"
      onClose={cancel}
      actions={
        <>
          <Button onClick={cancel}>{trashTexts.cancel}</Button>
          <Button variant="danger" onClick={() => void trash.confirm()}>
            {question.confirm}
          </Button>
        </>
      }
    >
      <p class="files-dialog__text">{question.text}</p>
    </Modal>
  );
}

export function TrashPanel({ win, now }: { win: FilesWindow; now?: number }) {
  const trash = win.trash;
  const t = trashTexts;
  const items = trash.items.value;
  const selected = trash.selected.value;
  const busy = trash.busy.value;
  const error = trash.error.value;
  return (
    <div class="files-trash">
      <div class="files-trash__head">
        <Trash2 size={18} aria-hidden="true" />
        <div class="files-trash__title">
          <div>{t.title}</div>
          <div class="files-trash__note">{t.note}</div>
        </div>
        {busy && <LoaderCircle size={14} class="files-loading" aria-hidden="true" />}
        <span class="files-editor__spacer" />
        <Button disabled={!trash.canAct} onClick={() => void trash.restore()}>
          {t.restore}
        </Button>
        <Button variant="danger" disabled={!trash.canAct} onClick={() => trash.askDelete()}>
          {t.deleteForGood}
        </Button>
        <Button variant="ghost" disabled={!trash.canEmpty} onClick={() => trash.askEmpty()}>
          {t.empty}
        </Button>
      </div>
      {error !== null && <div class="files-trash__error">{error}</div>}
      {items !== null && items.length === 0 && error === null && (
        <div class="files-trash__empty">
          <EmptyState glyph={<Trash2 size={20} />} title={t.emptyTitle} text={t.emptyText} />
        </div>
      )}
      {items !== null && items.length > 0 && error === null && (
        <div class="files-trash__list" role="listbox" aria-multiselectable="true">
          {items.map((item) => (
            <div
              key={item.id}
              class="files-trash__row"
              role="option"
              data-trash-id={item.id}
              aria-selected={selected.has(item.id) ? 'true' : 'false'}
              onClick={(event) => trash.click(item.id, event.ctrlKey || event.metaKey)}
              onDblClick={() => void trash.restore([item.id])}
            >
              {item.isDir ? <Folder size={16} aria-hidden="true" color="#60a5fa" /> : <File size={16} aria-hidden="true" />}
              <div class="files-trash__names">
                <div class="files-trash__name">{item.name}</div>
                <div class="files-trash__from">{parentFolder(item.originalPath)}</div>
              </div>
              <div class="files-trash__size">{typeof item.size === 'number' ? formatBytes(item.size) : UNKNOWN}</div>
              <div class="files-trash__when">{item.deletedAt > 0 ? timeAgo(item.deletedAt, now) : UNKNOWN}</div>
            </div>
          ))}
        </div>
      )}
      <Confirmation trash={trash} />
    </div>
  );
}
