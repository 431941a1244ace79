// What the rows of a stored reply say: a tool call with its status, title,
// detail and result; a web search or fetch with its sources; the citations
// of a piece of text.

import type { ChatMessage, ContentBlock, ToolStep } from './types';

export type ToolStatus = 'waiting' | 'running' | 'done' | 'failed' | 'denied' | 'skipped' | 'pending';

export const STATUS_LABELS: Record<ToolStatus, string> = {
  waiting: 'Needs your OK',
  running: 'Running',
  done: 'Done',
  failed: 'Failed',
  denied: 'Declined',
  skipped: 'Not run',
  pending: 'Not run',
};

/** A plugin as the rows name it. */
export interface NamedPlugin {
  id: string;
  name: string;
}

export interface ToolRow {
  status: ToolStatus;
  title: string;
  detail: string;
  result: string | null;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** A byte count as the core's file tools write it. */
export function sizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** The tool_result (or web result) block of a call, anywhere in the conversation. */
export function findResult(messages: readonly ChatMessage[], id: string, web: boolean): ContentBlock | null {
  for (const message of messages) {
    for (const block of message.content) {
      if (!isObject(block) || block.tool_use_id !== id) continue;
      const type = text(block.type);
      if (web ? type.endsWith('_tool_result') : type === 'tool_result') return block;
    }
  }
  return null;
}

/** A tool result's text: a string, or its text blocks joined by line breaks. */
export function resultText(result: ContentBlock): string {
  const content = result.content;
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((block) => {
      if (!isObject(block)) return '';
      if (block.type === 'text') return text(block.text);
      if (block.type === 'image') return '[image]';
      if (block.type === 'document') return '[document]';
      return '';
    })
    .join('\n');
}

function derivedStatus(result: ContentBlock | null): ToolStatus {
  if (!result) return 'pending';
  if (result.is_error !== true) return 'done';
  const said = resultText(result);
  if (said.startsWith('The user declined')) return 'denied';
  if (said.startsWith('Stopped by the user') || said.startsWith('Not executed')) return 'skipped';
  return 'failed';
}

function describe(name: string, input: unknown, plugins: readonly NamedPlugin[]): { title: string; detail: string } {
  const given = isObject(input) ? input : {};
  switch (name) {
    case 'read_my_file':
      return { title: 'Read a file', detail: `My files/${text(given.path)}` };
    case 'list_my_files':
      return { title: 'List files', detail: `My files/${text(given.folder)}`.replace(/\/+$/, '') };
    case 'search_my_files':
      return { title: 'Search file names', detail: `“${text(given.query)}” in My files` };
    case 'save_to_my_files': {
      const folder = text(given.folder).trim() === '' ? 'Claude' : text(given.folder).trim().replace(/^\/+|\/+$/g, '');
      const size = new TextEncoder().encode(text(given.content)).length;
      return { title: 'Save a file', detail: `My files/${folder}/${text(given.name)} (${sizeLabel(size)})` };
    }
  }
  const cut = name.indexOf('__');
  if (cut > 0) {
    const pluginPart = name.slice(0, cut);
    const toolPart = name.slice(cut + 2);
    const plugin = plugins.find((candidate) => candidate.id.replaceAll('-', '_') === pluginPart);
    const json = JSON.stringify(input ?? null);
    const chars = [...json];
    return {
      title: `${plugin ? plugin.name : pluginPart} › ${toolPart}`,
      detail: chars.length > 300 ? `${chars.slice(0, 300).join('')}…` : json,
    };
  }
  return { title: name, detail: '' };
}

/** A "tool_use" block without a toolset as its row shows it. */
export function toolRow(
  block: ContentBlock,
  messages: readonly ChatMessage[],
  steps: Readonly<Record<string, ToolStep>>,
  plugins: readonly NamedPlugin[],
): ToolRow {
  const id = text(block.id);
  const step = Object.prototype.hasOwnProperty.call(steps, id) ? steps[id] : undefined;
  const result = findResult(messages, id, false);
  const status = (step?.status as ToolStatus | undefined) ?? derivedStatus(result);
  const described = step ? { title: step.title, detail: step.detail } : describe(text(block.name), block.input, plugins);
  return { status, ...described, result: result ? resultText(result) : (step?.result ?? null) };
}

/** The host of an address, or null. */
export function hostOf(url: string): string | null {
  try {
    return new URL(url).host || null;
  } catch {
    return null;
  }
}

export interface Source {
  url: string;
  title: string;
  age: string | null;
}

export interface WebRow {
  label: string;
  /** "Failed: …", "Done", or null with sources or without a result. */
  outcome: string | null;
  sources: Source[];
}

/** A "server_tool_use" block as its row shows it. */
export function webRow(block: ContentBlock, messages: readonly ChatMessage[]): WebRow {
  const input = isObject(block.input) ? block.input : {};
  let label: string;
  if (block.name === 'web_search') {
    const query = text(input.query);
    label = query !== '' ? `Searched the web for “${query}”` : 'Searched the web';
  } else if (block.name === 'web_fetch') {
    const host = hostOf(text(input.url));
    label = host ? `Read ${host}` : 'Read a web page';
  } else {
    label = 'Sifted through the results';
  }
  const result = findResult(messages, text(block.id), true);
  const sources: Source[] = [];
  let outcome: string | null = null;
  if (result) {
    const content = result.content;
    if (Array.isArray(content)) {
      for (const entry of content) {
        if (!isObject(entry) || typeof entry.url !== 'string') continue;
        sources.push({ url: entry.url, title: text(entry.title) || (hostOf(entry.url) ?? entry.url), age: typeof entry.page_age === 'string' ? entry.page_age : null });
      }
    } else if (isObject(content) && typeof content.error_code === 'string') {
      outcome = `Failed: ${content.error_code.replaceAll('_', ' ')}`;
    } else if (isObject(content) && typeof content.url === 'string') {
      const inner = isObject(content.content) ? content.content : {};
      sources.push({ url: content.url, title: text(inner.title) || (hostOf(content.url) ?? content.url), age: null });
    }
    if (outcome === null && sources.length === 0) outcome = 'Done';
  }
  return { label, outcome, sources };
}

export interface Citation {
  url: string;
  /** The host without a leading "www.". */
  label: string;
  tooltip: string;
}

/** The citations of text blocks, one per address in first-seen order. */
export function citations(blocks: readonly ContentBlock[]): Citation[] {
  const out: Citation[] = [];
  for (const block of blocks) {
    if (!Array.isArray(block.citations)) continue;
    for (const cited of block.citations) {
      if (!isObject(cited) || typeof cited.url !== 'string' || out.some((c) => c.url === cited.url)) continue;
      const host = hostOf(cited.url) ?? cited.url;
      const quoted = [...text(cited.cited_text)];
      const excerpt = quoted.length > 240 ? `${quoted.slice(0, 240).join('')}…` : quoted.join('');
      out.push({
        url: cited.url,
        label: host.replace(/^www\./, ''),
        tooltip: [text(cited.title), excerpt].filter((part) => part !== '').join('\n'),
      });
    }
  }
  return out;
}
