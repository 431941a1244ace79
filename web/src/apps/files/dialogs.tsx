// The Files window's dialogs: the delete confirmation, the question about
// namesakes in the destination of a copy or move, properties and "Open with".

import { AlertTriangle, Copy, Trash2 } from 'lucide-preact';
import { Button, Modal } from '../../lib/controls';
import { lastComponent } from '../../lib/paths';
import { actionTexts, type PageActions } from './actions';
import { OpenWithDialog } from './OpenWithDialog';
import { PropertiesDialog } from './PropertiesDialog';
import type { FilesDialog, FilesWindow } from './store';

function DeleteDialog({ win, dialog, actions }: { win: FilesWindow; dialog: Extract<FilesDialog, { kind: 'delete' }>; actions: PageActions }) {
  const t = actionTexts;
  const what = t.what(dialog.entries);
  const close = () => (win.dialog.value = null);
  const text = dialog.permanent ? t.permanentText : dialog.usb ? t.usbTrashText : t.trashText;
  return (
    <Modal
      title={dialog.permanent ? t.deleteTitle(what) : t.trashTitle(what)}
      glyph={<Trash2 size={18} />}
      tone={dialog.permanent ? 'danger' : 'neutral'}
      onClose={close}
      actions={
        <>
          <Button onClick={close}>{t.cancel}</Button>
          <Button variant={dialog.permanent ? 'danger' : 'primary'} onClick={() => void actions.confirmDelete(win, dialog)}>
            {dialog.permanent ? t.deletePermanently : t.moveToTrash}
          </Button>
        </>
      }
    >
      <p class="files-dialog__text">{text}</p>
      {dialog.entries.some((e) => e.isDir) && <p class="files-dialog__text">{t.foldersText}</p>}
    </Modal>
  );
}

function ConflictDialog({ win, dialog, actions }: { win: FilesWindow; dialog: Extract<FilesDialog, { kind: 'conflict' }>; actions: PageActions }) {
  const t = actionTexts;
  const folder = lastComponent(dialog.dest);
  const one = dialog.names.length === 1;
  const choose = (policy: 'skip' | 'replace' | 'keepBoth' | null) => void actions.resolveConflict(win, dialog, policy);
  const [before, word, after] = t.conflictText(dialog.op);
  return (
    <Modal
      title={one ? t.conflictOne(dialog.names[0]!, folder) : t.conflictMany(dialog.names.length, folder)}
      glyph={dialog.op === 'copy' ? <Copy size={18} /> : <AlertTriangle size={18} />}
      width={480}
      onClose={() => choose(null)}
      actions={
        <>
          <Button onClick={() => choose(null)}>{t.cancel}</Button>
          <Button onClick={() => choose('skip')}>{t.skip(one)}</Button>
          <Button onClick={() => choose('replace')}>{t.replace}</Button>
          <Button variant="primary" onClick={() => choose('keepBoth')}>
            {t.keepBoth}
          </Button>
        </>
      }
    >
      {!one && (
        <ul class="files-dialog__names">
          {dialog.names.map((name) => (
            <li key={name}>{name}</li>
          ))}
        </ul>
      )}
      <p class="files-dialog__text">
        <b>{t.keepBoth}</b>
        {before}
        {word}
        {after} <b>{t.replace}</b>
        {t.conflictReplace}
      </p>
    </Modal>
  );
}

export function FilesDialogs({ win, actions }: { win: FilesWindow; actions: PageActions }) {
  const dialog = win.dialog.value;
  if (dialog?.kind === 'delete') return <DeleteDialog win={win} dialog={dialog} actions={actions} />;
  if (dialog?.kind === 'conflict') return <ConflictDialog win={win} dialog={dialog} actions={actions} />;
  if (dialog?.kind === 'properties') return <PropertiesDialog key={dialog.path} win={win} path={dialog.path} name={dialog.name} />;
  if (dialog?.kind === 'openWith') return <OpenWithDialog key={dialog.entry.path} win={win} entry={dialog.entry} actions={actions} />;
  return null;
}
