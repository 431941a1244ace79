// The Files window's two context menus, the item menu and the background
// menu, and the small menu component that shows them at a point.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { pluginStore } from '../../shell/plugins';
import { isProtected, writableFolder, type PageActions } from './actions';
import { offeredActions, type FileActionPlugin } from './plugins';
import type { FilesWindow } from './store';
import type { FileEntry } from './types';

export type MenuItem =
  | { kind: 'item'; label: string; hint?: string; disabled?: boolean; danger?: boolean; run: () => void }
  | { kind: 'separator' }
  | { kind: 'heading'; label: string };

const item = (label: string, run: () => void, more: { hint?: string; disabled?: boolean; danger?: boolean } = {}): MenuItem => ({
  kind: 'item',
  label,
  run,
  ...more,
});
const separator: MenuItem = { kind: 'separator' };

export function itemMenu(
  win: FilesWindow,
  entries: FileEntry[],
  actions: PageActions,
  plugins: readonly FileActionPlugin[] = pluginStore.plugins.value as unknown as FileActionPlugin[],
): MenuItem[] {
  const one = entries.length === 1 ? entries[0]! : null;
  const oneFile = one !== null && !one.isDir ? one : null;
  const oneFolder = one !== null && one.isDir ? one : null;
  const anyProtected = entries.some(isProtected);
  const onlyFiles = entries.length > 0 && entries.every((e) => !e.isDir);
  const menu: MenuItem[] = [item('Open', () => one && void win.open(one), { hint: 'Enter', disabled: one === null })];
  if (oneFile) {
    menu.push(item('Open with…', () => actions.openWith(win, oneFile)));
    menu.push(item('Open in default app', () => void win.openInApp(oneFile)));
  }
  if (oneFolder) menu.push(item('Open in Terminal', () => actions.openTerminalAt(oneFolder.path)));
  if (onlyFiles) menu.push(item(entries.length === 1 ? 'Ask Claude about this' : 'Ask Claude about these', () => actions.askClaude(entries)));
  const pluginItems: MenuItem[] = offeredActions(plugins, entries).map(({ plugin, action }) =>
    item(action.title, () => void actions.pluginAction(plugin, action, entries), { hint: plugin.name }),
  );
  if (win.mode.value === 'dir' && one && (one.isDir || one.name.toLowerCase().endsWith('.zip')))
    pluginItems.push(item('Install as plugin…', () => actions.installAsPlugin(one.path)));
  if (pluginItems.length > 0) menu.push({ kind: 'heading', label: 'Plugins' }, ...pluginItems);
  const clipboard = win.ops.clipboard.value;
  menu.push(
    separator,
    item('Cut', () => actions.cut(win, entries), { hint: 'Ctrl X', disabled: anyProtected }),
    item('Copy', () => actions.copy(win, entries), { hint: 'Ctrl C' }),
  );
  if (oneFolder && clipboard) menu.push(item('Paste into folder', () => actions.paste(win, oneFolder.path)));
  menu.push(
    item('Duplicate', () => actions.duplicate(win, entries), { disabled: !(writableFolder(win) && win.mode.value === 'dir') }),
    item('Rename', () => one && actions.rename(win, one), { hint: 'F2', disabled: one === null || isProtected(one) }),
    item('Copy path', () => one && void actions.copyPath(one), { disabled: one === null }),
    separator,
    item('Move to Trash', () => actions.remove(win, entries, false), { hint: 'Del', danger: true, disabled: anyProtected }),
    item('Delete permanently', () => actions.remove(win, entries, true), { hint: 'Shift Del', danger: true, disabled: anyProtected }),
    separator,
    item('Properties', () => one && actions.properties(win, one), { hint: 'Alt Enter', disabled: one === null }),
  );
  return menu;
}

export function backgroundMenu(win: FilesWindow, actions: PageActions): MenuItem[] {
  const writable = writableFolder(win) && win.mode.value === 'dir';
  const clipboard = win.ops.clipboard.value;
  const n = clipboard?.paths.length ?? 0;
  const current = win.current;
  const listing = win.listing.value;
  return [
    item('New folder', () => actions.newFolder(win), { hint: 'Ctrl Shift N', disabled: !writable }),
    item('New text document', () => actions.newDocument(win), { disabled: !writable }),
    item(clipboard ? `Paste ${n} ${n === 1 ? 'item' : 'items'}` : 'Paste', () => actions.paste(win), {
      hint: 'Ctrl V',
      disabled: !(clipboard && writableFolder(win)),
    }),
    item('Select all', () => win.selectAll(), { hint: 'Ctrl A' }),
    separator,
    item('Open in Terminal', () => current && actions.openTerminalAt(current), { disabled: current === null }),
    item(win.showHidden ? 'Hide hidden files' : 'Show hidden files', () => win.toggleHidden(), { hint: 'Ctrl H' }),
    item(win.view === 'grid' ? 'View as list' : 'View as icons', () => win.toggleView()),
    item('Refresh', () => win.refresh(), { hint: 'F5' }),
    separator,
    item('Folder properties', () => listing && actions.properties(win, { path: listing.path, name: listing.name }), {
      disabled: listing === null || win.mode.value !== 'dir',
    }),
  ];
}

/** A menu at a point of the page, kept inside the window; a choice or a press outside closes it. */
export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: MenuItem[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const menu = ref.current;
    if (!menu) return undefined;
    const box = menu.getBoundingClientRect();
    menu.style.left = `${Math.max(4, Math.min(x, window.innerWidth - box.width - 4))}px`;
    menu.style.top = `${Math.max(4, Math.min(y, window.innerHeight - box.height - 4))}px`;
    menu.querySelector<HTMLElement>('button:not([disabled])')?.focus();
    const away = (event: PointerEvent) => {
      if (!menu.contains(event.target as Node)) onClose();
    };
    window.addEventListener('pointerdown', away, true);
    return () => window.removeEventListener('pointerdown', away, true);
  }, [x, y, onClose]);
  return (
    <div
      class="files-menu"
      role="menu"
      ref={ref}
      style={{ left: `${x}px`, top: `${y}px` }}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.key === 'Escape') onClose();
      }}
      onContextMenu={(event) => event.preventDefault()}
    >
      {items.map((entry, index) => {
        if (entry.kind === 'separator') return <div key={index} class="files-menu__separator" role="separator" />;
        if (entry.kind === 'heading')
          return (
            <div key={index} class="files-menu__heading">
              {entry.label}
            </div>
          );
        return (
          <button
            key={index}
            type="button"
            role="menuitem"
            class="files-menu__item"
            data-danger={entry.danger ? '' : undefined}
            disabled={entry.disabled}
            onClick={() => {
              onClose();
              entry.run();
            }}
          >
            <span>{entry.label}</span>
            {entry.hint !== undefined && <span class="files-menu__hint">{entry.hint}</span>}
          </button>
        );
      })}
    </div>
  );
}
