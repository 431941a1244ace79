// The plugin snippets of the Terminal's menus: the cleaning of a command
// and which plugins get a section.

import { describe, expect, it } from 'vitest';
import type { PluginInfo } from '../../api/plugins';
import type { MenuEntry } from './Menu';
import { clean_snippet_command, snippetSections } from './snippets';

describe('clean_snippet_command', () => {
  it('keeps the command as typed text only', () => {
    const cases: [string, string, string][] = [
      ['plain', 'free -h', 'free -h'],
      ['an escape sequence loses its ESC', 'echo \x1b[31mred', 'echo [31mred'],
      ['CR LF and a lone CR become LF', 'cd /tmp\r\nls\rpwd', 'cd /tmp\nls\npwd'],
      ['trailing line feeds go', 'uptime\n\r\n\n', 'uptime'],
      ['other C0 controls and DEL go, tab stays', 'a\x00b\x07c\x08d\x0be\x1ff\x7fg\th', 'abcdefg\th'],
      // U+009B starts a control sequence on many terminals, as ESC [ does.
      ['C1 controls go', 'ls\u0080\u009b2J\u009f', 'ls2J'],
      ['bidi controls go', 'echo \u202eevil\u202c \u2066x\u2069 \u200e\u200f', 'echo evil x '],
      ['backslashes stay', "find . -printf '%s\\t%p\\n'", "find . -printf '%s\\t%p\\n'"],
    ];
    for (const [name, command, typed] of cases) expect(clean_snippet_command(command), name).toBe(typed);
  });
});

const toolbox = (over: Partial<PluginInfo> = {}): PluginInfo => ({
  id: 'linux-toolbox',
  name: 'Linux Toolbox',
  description: null,
  icon: null,
  enabled: true,
  status: 'enabled',
  panels: [],
  hasBackground: false,
  background: null,
  permissions: [{ id: 'terminal', title: 'Terminal', description: '', risk: 'high', granted: true, new: false }],
  terminalSnippets: [
    { title: 'Memory', command: 'free -h', description: 'Used and free memory' },
    { title: 'Two lines', command: 'cd /\r\nls\n', description: null },
  ],
  ...over,
});

/** The entries as text: "—" for a separator, "# " before a heading, " (off)" after a disabled item. */
function shown(entries: MenuEntry[]): string[] {
  return entries.map((entry) => {
    if (entry.kind === 'separator') return '—';
    if (entry.kind === 'heading') return `# ${entry.label}`;
    return `${entry.label}${entry.disabled ? ' (off)' : ''}`;
  });
}

describe('snippetSections', () => {
  it('gives a section only to plugins that are on, allowed the terminal and have snippets', () => {
    const section = ['—', '# Linux Toolbox · inserted, not run', 'Memory', 'Two lines'];
    const cases: [string, PluginInfo[], string[]][] = [
      ['running and allowed', [toolbox()], section],
      ['turned off', [toolbox({ enabled: false, status: 'disabled' })], []],
      ['waiting for a review', [toolbox({ enabled: false, status: 'review' })], []],
      ['enabled flag without the status', [toolbox({ status: 'review' })], []],
      ['terminal not granted', [toolbox({ permissions: [{ id: 'terminal', title: 'Terminal', description: '', risk: 'high', granted: false, new: false }] })], []],
      ['another permission granted', [toolbox({ permissions: [{ id: 'system', title: 'System', description: '', risk: 'low', granted: true, new: false }] })], []],
      ['no snippets', [toolbox({ terminalSnippets: [] })], []],
      [
        'one section per plugin, in list order',
        [toolbox({ name: 'A' }), toolbox({ enabled: false, status: 'disabled' }), toolbox({ name: 'B', terminalSnippets: [{ title: 'Up', command: 'uptime', description: null }] })],
        ['—', '# A · inserted, not run', 'Memory', 'Two lines', '—', '# B · inserted, not run', 'Up'],
      ],
    ];
    for (const [name, plugins, expected] of cases) expect(shown(snippetSections(plugins, true, () => undefined)), name).toEqual(expected);
  });

  it('offers the items only in a running tab, with the cleaned command in the tip and the paste', () => {
    const pasted: string[] = [];
    const off = snippetSections([toolbox({ terminalSnippets: [{ title: 'Bad', command: 'ls\u202e -la\x1b\n', description: null }] })], false, (c) => pasted.push(c));
    expect(shown(off)).toEqual(['—', '# Linux Toolbox · inserted, not run', 'Bad (off)']);
    const on = snippetSections([toolbox()], true, (c) => pasted.push(c));
    const items = on.filter((entry) => entry.kind === 'item');
    expect(items.map((item) => item.tip)).toEqual([
      'Types “free -h” at the prompt. It runs only when you press Enter.',
      'Types “cd /\nls” at the prompt. It runs only when you press Enter.',
    ]);
    const bad = off.find((entry) => entry.kind === 'item');
    expect(bad?.kind === 'item' && bad.tip).toBe('Types “ls -la” at the prompt. It runs only when you press Enter.');
    for (const item of items) if (item.kind === 'item') item.run();
    expect(pasted).toEqual(['free -h', 'cd /\nls']);
  });
});
