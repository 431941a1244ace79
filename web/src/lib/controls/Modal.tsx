import { useId, useLayoutEffect, useRef } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { DisposableStore, listen } from '../disposables';
import { classes } from './Button';

export const DEFAULT_MODAL_WIDTH = 440;

export interface ModalProps {
  title: string;
  glyph?: ComponentChildren;
  children?: ComponentChildren;
  /** The action buttons; the primary one takes the focus unless an element is marked for it. */
  actions?: ComponentChildren;
  /** Called on Escape and on a press on the dimmed backdrop. */
  onClose: () => void;
  /** The largest width in CSS pixels. */
  width?: number;
  /** danger adds a red rim. */
  tone?: 'neutral' | 'danger';
}

/** The open dialogs, innermost last: only that one answers Escape. */
const openDialogs: object[] = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hasAttribute('inert'));
}

/** The key's release after the dialog has gone belongs to the dialog too. */
function swallowNextEscapeUp(): void {
  const onUp = (event: KeyboardEvent) => {
    if (event.key !== 'Escape') return;
    event.stopImmediatePropagation();
    window.removeEventListener('keyup', onUp, true);
  };
  window.addEventListener('keyup', onUp, true);
}

/**
 * A modal dialog. While it is open the keyboard stays inside it; Escape
 * closes it without reaching the page behind, and so does a press on the
 * backdrop. On opening, the focus moves to the element marked for autofocus,
 * else to the primary action; on closing it goes back where it was.
 */
export function Modal({ title, glyph, children, actions, onClose, width = DEFAULT_MODAL_WIDTH, tone = 'neutral' }: ModalProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const titleId = useId();

  // A layout effect, so that the focus and the keys move with the first frame.
  useLayoutEffect(() => {
    const self = {};
    const open = new DisposableStore();
    openDialogs.push(self);
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = dialog.current;
    if (root) {
      const target =
        root.querySelector<HTMLElement>('[data-autofocus], [autofocus]') ??
        root.querySelector<HTMLElement>('.q-button--primary:not([disabled])') ??
        root;
      target.focus();
    }

    // Capturing on the window runs before any listener of the page behind.
    const onKey = (event: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== self) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopImmediatePropagation();
        swallowNextEscapeUp();
        closeRef.current();
        return;
      }
      if (event.key === 'Tab' && root) {
        const items = focusables(root);
        if (items.length === 0) {
          event.preventDefault();
          root.focus();
          return;
        }
        const first = items[0]!;
        const last = items[items.length - 1]!;
        const active = document.activeElement;
        if (!root.contains(active)) {
          event.preventDefault();
          first.focus();
        } else if (event.shiftKey && (active === first || active === root)) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && active === last) {
          event.preventDefault();
          first.focus();
        }
      }
    };
    open.add(listen(window, 'keydown', onKey, true));
    open.add(() => {
      openDialogs.splice(openDialogs.indexOf(self), 1);
      if (before?.isConnected) before.focus();
    });
    return () => open.dispose();
  }, []);

  return (
    <div
      class="q-modal-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) closeRef.current();
      }}
    >
      <div
        ref={dialog}
        class={classes('q-modal', tone === 'danger' && 'q-modal--danger')}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        style={{ maxWidth: `${width}px` }}
      >
        <div class="q-modal__head">
          {glyph !== undefined && (
            <div class="q-modal__glyph" aria-hidden="true">
              {glyph}
            </div>
          )}
          <h2 class="q-modal__title" id={titleId}>
            {title}
          </h2>
        </div>
        {children !== undefined && <div class="q-modal__body">{children}</div>}
        {actions !== undefined && <div class="q-modal__actions">{actions}</div>}
      </div>
    </div>
  );
}
