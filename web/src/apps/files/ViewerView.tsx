// The image viewer over the whole Files window: one picture of the folder at
// a time, with its position, "Open in app", and moves to the previous and
// next picture by button or arrow key.

import { useEffect, useRef } from 'preact/hooks';
import { ChevronLeft, ChevronRight, X } from 'lucide-preact';
import { Button } from '../../lib/controls';
import { formatBytes } from '../../lib/format';
import { Spinner } from '../../shell/windows/page';
import type { FilesWindow } from './store';
import { viewerTexts, type ImageViewer } from './viewer';

export function ViewerView({ win, viewer }: { win: FilesWindow; viewer: ImageViewer }) {
  const t = viewerTexts;
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => root.current?.focus(), []);
  const index = viewer.index.value;
  const shown = viewer.shown.value;
  const entry = viewer.images[index];
  const many = viewer.images.length > 1;
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') viewer.go(event.key === 'ArrowLeft' ? -1 : 1);
    else if (event.key === 'Escape') win.closeViewer();
    else return;
    event.preventDefault();
    event.stopPropagation();
  };
  const size = shown.status === 'ready' ? shown.preview.size : (entry?.size ?? null);
  return (
    <div class="files-viewer" ref={root} tabIndex={-1} onKeyDown={onKeyDown} data-viewer={entry?.path}>
      <div class="files-viewer__head">
        <span class="files-viewer__name">{entry?.name}</span>
        <span class="files-viewer__position">
          {t.position(index + 1, viewer.images.length)}
          {size !== null && ` · ${formatBytes(size)}`}
        </span>
        <span class="files-editor__spacer" />
        <Button onClick={() => entry && void win.openInApp(entry)}>{t.openInApp}</Button>
        <button type="button" class="files-tool" title={t.close} aria-label={t.close} onClick={() => win.closeViewer()}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <div class="files-viewer__stage">
        {many && (
          <button type="button" class="files-viewer__step" data-step="previous" title={t.previous} aria-label={t.previous} onClick={() => viewer.go(-1)}>
            <ChevronLeft size={22} aria-hidden="true" />
          </button>
        )}
        {shown.status === 'loading' && <Spinner />}
        {shown.status === 'failed' && <div class="files-viewer__message">{shown.error}</div>}
        {shown.status === 'ready' &&
          (shown.preview.dataUrl ? (
            <img class="files-viewer__image" src={shown.preview.dataUrl} alt={entry?.name ?? ''} draggable={false} />
          ) : (
            <div class="files-viewer__message">{t.tooLarge}</div>
          ))}
        {many && (
          <button type="button" class="files-viewer__step" data-step="next" title={t.next} aria-label={t.next} onClick={() => viewer.go(1)}>
            <ChevronRight size={22} aria-hidden="true" />
          </button>
        )}
      </div>
    </div>
  );
}
