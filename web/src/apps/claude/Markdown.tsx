// The view of Claude's text. It is the one place of the Claude window that
// sets HTML, and only what renderMarkdown made of the text. A click, or
// Enter on a focused link, hands the link's address to `onLink`; nothing in
// the text can move the web view. Footnote links scroll within the view.

import { memo } from 'preact/compat';
import { useMemo, useRef } from 'preact/hooks';
import { COPIED_LABEL, COPY_LABEL, renderMarkdown } from './markdown';
import { texts } from './present';

/** How long a code block's button reads "Copied". */
export const COPIED_MS = 1400;

let views = 0;

export interface MarkdownProps {
  text: string;
  onLink: (url: string) => void;
  onCopyFailed: (title: string, body: string) => void;
}

async function copyText(text: string): Promise<void> {
  if (typeof navigator === 'undefined' || !navigator.clipboard) throw new Error(texts.noClipboard);
  await navigator.clipboard.writeText(text);
}

function MarkdownView({ text, onLink, onCopyFailed }: MarkdownProps) {
  // Each view has ids of its own for its footnotes.
  const docId = useRef(`m${(views += 1)}`).current;
  const html = useMemo(() => renderMarkdown(text, docId), [text, docId]);
  const root = useRef<HTMLDivElement>(null);

  const follow = (target: Element): boolean => {
    const link = target.closest('[data-href]');
    if (link && root.current?.contains(link)) {
      onLink(link.getAttribute('data-href') ?? '');
      return true;
    }
    const footnote = target.closest('[data-footnote]');
    if (footnote && root.current) {
      const id = footnote.getAttribute('data-footnote') ?? '';
      const found = [...root.current.querySelectorAll('[id]')].find((element) => element.id === id);
      found?.scrollIntoView({ block: 'nearest' });
      return true;
    }
    return false;
  };

  const onClick = (event: MouseEvent) => {
    const target = event.target as Element | null;
    if (!target || typeof target.closest !== 'function') return;
    if (target.closest('a')) event.preventDefault();
    if (follow(target)) {
      event.preventDefault();
      return;
    }
    const copy = target.closest('.md-code__copy');
    if (copy instanceof HTMLElement) {
      const code = copy.closest('.md-code')?.querySelector('code')?.textContent ?? '';
      copyText(code).then(
        () => {
          copy.textContent = COPIED_LABEL;
          setTimeout(() => (copy.textContent = COPY_LABEL), COPIED_MS);
        },
        () => onCopyFailed(texts.copyFailed, texts.noClipboard),
      );
    }
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Enter') return;
    const target = event.target as Element | null;
    if (target && typeof target.closest === 'function' && follow(target)) event.preventDefault();
  };

  return <div ref={root} class="prose-quib" onClick={onClick} onKeyDown={onKeyDown} dangerouslySetInnerHTML={{ __html: html }} />;
}

/** Drawn again only when its text changes. */
export const Markdown = memo(MarkdownView, (before, after) => before.text === after.text);
