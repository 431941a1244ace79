// Dragging entries inside the page: the data a drag carries and the
// handlers of every Files drop target (folder rows, the list's background,
// breadcrumb segments and places).

import type { PageActions } from './actions';
import type { FilesWindow } from './store';

/** The drag data type of Files: a JSON array of absolute paths. */
export const DRAG_TYPE = 'application/x-quibos-paths';

/** The paths of a drag's data: only a JSON array of absolute path texts counts; anything else is none. */
export function dragPaths(data: string): string[] | null {
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  if (!Array.isArray(value) || value.length === 0) return null;
  if (!value.every((p) => typeof p === 'string' && p.startsWith('/'))) return null;
  return value as string[];
}

/** Puts paths on a drag: the Files type and plain text, one path a line. */
export function startDrag(event: DragEvent, paths: string[]): void {
  if (!event.dataTransfer) return;
  event.dataTransfer.setData(DRAG_TYPE, JSON.stringify(paths));
  event.dataTransfer.setData('text/plain', paths.join('\n'));
  event.dataTransfer.effectAllowed = 'copyMove';
}

/** The drag and drop handlers of a Files drop target for `folder`. */
export function dropTarget(win: FilesWindow, actions: PageActions, folder: string) {
  const carries = (event: DragEvent) => event.dataTransfer?.types.includes(DRAG_TYPE) === true;
  return {
    onDragOver: (event: DragEvent) => {
      if (!carries(event)) return;
      event.preventDefault();
      event.stopPropagation();
      if (event.dataTransfer) event.dataTransfer.dropEffect = event.ctrlKey ? 'copy' : 'move';
      (event.currentTarget as HTMLElement).setAttribute('data-drop-hover', '');
    },
    onDragLeave: (event: DragEvent) => (event.currentTarget as HTMLElement).removeAttribute('data-drop-hover'),
    onDrop: (event: DragEvent) => {
      (event.currentTarget as HTMLElement).removeAttribute('data-drop-hover');
      if (!carries(event)) return;
      event.preventDefault();
      event.stopPropagation();
      const paths = dragPaths(event.dataTransfer?.getData(DRAG_TYPE) ?? '');
      if (paths === null) return;
      void actions.startTransfer(win, event.ctrlKey ? 'copy' : 'move', paths, folder);
    },
    'data-file-drop': 'files',
    'data-drop-path': folder,
  };
}
