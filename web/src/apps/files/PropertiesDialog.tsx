// The properties dialog: everything the core says about one item, with a
// folder's size counted afterwards.

import { useEffect, useState } from 'preact/hooks';
import { Info } from 'lucide-preact';
import { Button, Modal } from '../../lib/controls';
import { errorText } from '../../lib/bridge';
import { Spinner } from '../../shell/windows/page';
import { propertiesTexts, propertyRows, type FileProperties, type FolderSize } from './properties';
import type { FilesWindow } from './store';

export const PROPERTIES_WIDTH = 520;

export function PropertiesDialog({ win, path, name }: { win: FilesWindow; path: string; name: string }) {
  const [props, setProps] = useState<FileProperties | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [size, setSize] = useState<FolderSize | null>(null);
  useEffect(() => {
    let live = true;
    win.detailCalls.properties(path).then(
      (answer) => {
        if (!live) return;
        const found = answer as FileProperties;
        setProps(found);
        if (found.isDir) {
          // A failed count leaves "Calculating…".
          win.detailCalls.folderSize(path).then(
            (counted) => live && setSize(counted as FolderSize),
            () => {},
          );
        }
      },
      (failure: unknown) => live && setError(errorText(failure)),
    );
    return () => void (live = false);
  }, [win, path]);
  const close = () => (win.dialog.value = null);
  const t = propertiesTexts;
  return (
    <Modal
      title={props ? props.name || name : t.title}
      glyph={<Info size={18} />}
      width={PROPERTIES_WIDTH}
      onClose={close}
      actions={
        <Button variant="primary" onClick={close}>
          {t.done}
        </Button>
      }
    >
      {error !== null && <p class="files-dialog__text files-dialog__error">{error}</p>}
      {error === null && props === null && <Spinner />}
      {props && (
        <dl class="files-props">
          {propertyRows(props, size).map(([label, value]) => (
            <div class="files-props__row" key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
    </Modal>
  );
}
