// The Terminal window's pop-up menus: the context menu of the terminal area
// and the toolbar's "More" menu.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { DisposableStore, listen } from '../../lib/disposables';

export type MenuEntry =
  | { kind: 'item'; label: string; hint?: string; tip?: string; disabled?: boolean; run: () => void }
  | { kind: 'heading'; label: string }
  | { kind: 'separator' };

export const separator: MenuEntry = { kind: 'separator' };

export interface MenuProps {
  entries: readonly MenuEntry[];
  /** Where the menu opens, in page coordinates. */
  x: number;
  y: number;
  width?: number;
  label: string;
  onClose: () => void;
}

export function Menu({ entries, x, y, width = 228, label, onClose }: MenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  // A layout effect, so that the focus and the keys move with the first frame.
  useLayoutEffect(() => {
    const running = new DisposableStore();
    const outside = (event: Event) => {
      if (!menu.current?.contains(event.target as Node)) closeRef.current();
    };
    running.add(listen(window, 'pointerdown', outside, true));
    running.add(
      listen(
        window,
        'keydown',
        (event) => {
          if (event.key === 'Escape') {
            event.stopPropagation();
            event.preventDefault();
            closeRef.current();
          }
        },
        true,
      ),
    );
    menu.current?.querySelector<HTMLElement>('button:not([disabled])')?.focus();
    return () => running.dispose();
  }, []);
  // Kept inside the page.
  const left = Math.max(4, Math.min(x, window.innerWidth - width - 4));
  const top = Math.max(4, Math.min(y, window.innerHeight - 24 * entries.length - 16));
  return (
    <div
      ref={menu}
      class="term-menu glass-strong"
      role="menu"
      aria-label={label}
      style={{ left: `${left}px`, top: `${top}px`, width: `${width}px` }}
    >
      {entries.map((entry, index) => {
        if (entry.kind === 'separator') return <div key={index} class="term-menu__separator" role="separator" />;
        if (entry.kind === 'heading') {
          return (
            <div key={index} class="term-menu__heading">
              {entry.label}
            </div>
          );
        }
        return (
          <button
            key={index}
            type="button"
            role="menuitem"
            class="term-menu__item"
            title={entry.tip}
            disabled={entry.disabled}
            onClick={() => {
              onClose();
              entry.run();
            }}
          >
            <span>{entry.label}</span>
            {entry.hint && <span class="term-menu__hint">{entry.hint}</span>}
          </button>
        );
      })}
    </div>
  );
}
