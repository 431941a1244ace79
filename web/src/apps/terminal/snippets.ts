// The commands plugins suggest for the Terminal: each running plugin that
// was allowed the terminal gets a section of its own in the context and
// "More" menus, whose items put a cleaned command at the prompt through the
// tab's paste, so that nothing runs until the user presses Enter.

import type { PluginInfo } from '../../api/plugins';
import { pluginIsOn } from '../../shell/plugins';
import { separator, type MenuEntry } from './Menu';
import { terminalTexts as t } from './texts';

/**
 * Characters a snippet command never carries to the prompt: the C0 controls
 * but tab and line feed, DEL, the C1 controls (a terminal reads U+009B as
 * an escape sequence's start), and the bidi controls that could make the
 * command in the menu's tip read differently from what is typed.
 */
const UNSAFE = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/** A snippet's command as it is typed: line ends as LF, unsafe characters out, no trailing line feeds. */
export function clean_snippet_command(command: string): string {
  return command.replace(/\r\n?/g, '\n').replace(UNSAFE, '').replace(/\n+$/, '');
}

/** Whether a plugin gets a section: on, allowed the terminal, and with at least one snippet. */
function offersSnippets(plugin: PluginInfo): boolean {
  return (
    pluginIsOn(plugin) &&
    (plugin.permissions ?? []).some((p) => p.id === 'terminal' && p.granted) &&
    (plugin.terminalSnippets ?? []).length > 0
  );
}

/**
 * The plugin sections of a menu for the active tab: a separator, the
 * heading with the plugin's name and one item per snippet, off unless the
 * tab is running.
 */
export function snippetSections(
  plugins: readonly PluginInfo[],
  running: boolean,
  paste: (command: string) => void,
): MenuEntry[] {
  const entries: MenuEntry[] = [];
  for (const plugin of plugins) {
    if (!offersSnippets(plugin)) continue;
    entries.push(separator, { kind: 'heading', label: t.snippetHeading(plugin.name) });
    for (const snippet of plugin.terminalSnippets ?? []) {
      const command = clean_snippet_command(snippet.command);
      entries.push({ kind: 'item', label: snippet.title, tip: t.snippetTip(command), disabled: !running, run: () => paste(command) });
    }
  }
  return entries;
}
