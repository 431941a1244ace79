// The text editor over the whole Files window: a header with the name, the
// unsaved mark, the read-only badge, the Markdown toggle and Save; the text
// area; a footer with the line count and size. Closing with unsaved changes
// asks first.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentType } from 'preact';
import { LoaderCircle, X } from 'lucide-preact';
import { openExternal } from '../../api/apps';
import { Button, Modal } from '../../lib/controls';
import { errorText } from '../../lib/bridge';
import { formatBytes } from '../../lib/format';
import { Spinner } from '../../shell/windows/page';
import type { MarkdownProps } from '../claude/Markdown';
import { editorTexts, lineCount, utf8Bytes, type EditorSession } from './editor';
import type { FilesWindow } from './store';
import { KindGlyph } from './views';

/** The desktop's Markdown view, loaded when a preview first needs it. */
let markdownView: Promise<ComponentType<MarkdownProps>> | null = null;
const loadMarkdown = () => (markdownView ??= import('../claude/Markdown').then((module) => module.Markdown));

/** A Markdown preview of the user's file: links open in the host's browser when they are web addresses. */
function MarkdownPreview({ win, text }: { win: FilesWindow; text: string }) {
  const [View, setView] = useState<ComponentType<MarkdownProps> | null>(null);
  useEffect(() => {
    let live = true;
    void loadMarkdown().then((found) => live && setView(() => found));
    return () => void (live = false);
  }, []);
  if (View === null) return <Spinner />;
  const follow = (url: string) => {
    if (!/^https?:\/\//i.test(url)) return;
    openExternal(url).catch((failure: unknown) => win.notify(editorTexts.linkFailed, errorText(failure), 'error'));
  };
  return (
    <div class="files-editor__preview">
      <View text={text} onLink={follow} onCopyFailed={(title, body) => win.notify(title, body, 'warning')} />
    </div>
  );
}

function CloseQuestion({ win, session }: { win: FilesWindow; session: EditorSession }) {
  const t = editorTexts;
  const back = () => (session.askingClose.value = false);
  const saveAndClose = async () => {
    session.askingClose.value = false;
    if (await session.save()) win.closeEditor();
  };
  return (
    <Modal
      title={t.closeTitle}
      tone="danger"
      onClose={back}
      actions={
        <>
          <Button onClick={back}>{t.keepEditing}</Button>
          <Button variant="danger" onClick={() => win.closeEditor()}>
            {t.discard}
          </Button>
          <Button variant="primary" onClick={() => void saveAndClose()}>
            {t.saveAndClose}
          </Button>
        </>
      }
    >
      <p class="files-dialog__text">{t.closeText(session.entry.name)}</p>
    </Modal>
  );
}

export function EditorView({ win, session }: { win: FilesWindow; session: EditorSession }) {
  const t = editorTexts;
  const area = useRef<HTMLTextAreaElement>(null);
  const text = session.text.value;
  const changed = session.changed.value;
  const saving = session.saving.value;
  const previewing = session.isMarkdown && session.markdownPreview.value;
  useEffect(() => {
    if (!previewing) area.current?.focus();
  }, [previewing]);

  const close = () => {
    if (session.changed.peek()) session.askingClose.value = true;
    else win.closeEditor();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (session.askingClose.peek()) return;
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 's') {
      event.preventDefault();
      event.stopPropagation();
      void session.save();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
    }
  };
  const onAreaKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Tab' || session.readOnly || event.ctrlKey || event.altKey || event.metaKey) return;
    event.preventDefault();
    const field = event.currentTarget as HTMLTextAreaElement;
    const { selectionStart: start, selectionEnd: end, value } = field;
    const next = `${value.slice(0, start)}\t${value.slice(end)}`;
    field.value = next;
    field.setSelectionRange(start + 1, start + 1);
    session.text.value = next;
  };
  return (
    <div class="files-editor" data-editor={session.entry.path} onKeyDown={onKeyDown}>
      <div class="files-editor__head">
        <KindGlyph entry={session.entry} size={18} />
        <span class="files-editor__name">{session.entry.name}</span>
        {changed && <span class="files-editor__unsaved">{t.unsaved}</span>}
        {session.readOnly && (
          <span class="files-editor__badge">{session.preview.truncated ? t.firstMbReadOnly : t.readOnly}</span>
        )}
        <span class="files-editor__spacer" />
        {session.isMarkdown && (
          <Button variant="ghost" onClick={() => (session.markdownPreview.value = !session.markdownPreview.peek())}>
            {previewing ? t.source : t.preview}
          </Button>
        )}
        {!session.readOnly && (
          <Button
            variant="primary"
            disabled={!changed || saving}
            icon={saving ? <LoaderCircle size={14} class="files-loading" /> : undefined}
            onClick={() => void session.save()}
          >
            {t.save}
          </Button>
        )}
        <button type="button" class="files-tool" title={t.close} aria-label={t.close} onClick={close}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      {previewing ? (
        <MarkdownPreview win={win} text={text} />
      ) : (
        <textarea
          ref={area}
          class="files-editor__text"
          aria-label={session.entry.name}
          spellcheck={false}
          readOnly={session.readOnly}
          value={text}
          onInput={(event) => (session.text.value = event.currentTarget.value)}
          onKeyDown={onAreaKeyDown}
        />
      )}
      <div class="files-editor__foot">
        <span>{t.lines(lineCount(text))}</span>
        <span>{formatBytes(utf8Bytes(session.content))}</span>
        {!session.readOnly && <span class="files-editor__hint">{t.saveHint}</span>}
      </div>
      {session.askingClose.value && <CloseQuestion win={win} session={session} />}
    </div>
  );
}
