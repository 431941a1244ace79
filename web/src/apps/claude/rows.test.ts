// The rows of stored replies: a tool call's status from its step or its
// stored result, its title and detail by the tool, a web row's sources, and
// citation chips.

import { describe, expect, it } from 'vitest';
import { citations, toolRow, webRow } from './rows';
import type { ChatMessage, ContentBlock } from './types';

const message = (content: ContentBlock[], role = 'user'): ChatMessage => ({
  id: 1,
  conversationId: 'c',
  role,
  content,
  model: null,
  stopReason: null,
  stopDetails: null,
  usage: null,
  complete: true,
  error: null,
  createdAt: 0,
});

const use = (id: string, name: string, input: object): ContentBlock => ({ type: 'tool_use', id, name, input: input as never });
const result = (id: string, content: unknown, isError = false): ContentBlock =>
  ({ type: 'tool_result', tool_use_id: id, content, ...(isError ? { is_error: true } : {}) }) as ContentBlock;

describe('toolRow', () => {
  it('takes its status from the stored result and words each tool', () => {
    const messages = [
      message([
        result('r', [{ type: 'text', text: 'line one' }, { type: 'image' }]),
        result('d', 'The user declined this. Don’t retry it.', true),
        result('s', 'Stopped by the user before this ran.', true),
        result('n', 'Not executed: an earlier tool call in this batch failed or was declined.', true),
        result('f', 'no such file', true),
      ]),
    ];
    const cases: [ContentBlock, object][] = [
      [use('r', 'read_my_file', { path: 'docs/a.md' }), { status: 'done', title: 'Read a file', detail: 'My files/docs/a.md', result: 'line one\n[image]' }],
      [use('d', 'save_to_my_files', { folder: ' /notes/ ', name: 'a.txt', content: 'héllo' }), { status: 'denied', title: 'Save a file', detail: 'My files/notes/a.txt (6 B)' }],
      [use('s', 'list_my_files', { folder: 'docs//' }), { status: 'skipped', title: 'List files', detail: 'My files/docs' }],
      [use('n', 'search_my_files', { query: 'tax' }), { status: 'skipped', title: 'Search file names', detail: '“tax” in My files' }],
      [use('f', 'list_my_files', {}), { status: 'failed', detail: 'My files', result: 'no such file' }],
      [use('x', 'save_to_my_files', { folder: '  ', name: 'b.md', content: 'x'.repeat(2048) }), { status: 'pending', detail: 'My files/Claude/b.md (2.0 KB)', result: null }],
      [use('p', 'my_notes__add', { text: 'x'.repeat(400) }), { title: 'My Notes › add', detail: `{"text":"${'x'.repeat(291)}…` }],
      [use('q', 'other_plugin__go', {}), { title: 'other_plugin › go', detail: '{}' }],
      [use('w', 'mystery', { a: 1 }), { title: 'mystery', detail: '' }],
    ];
    for (const [block, expected] of cases) {
      expect(toolRow(block, messages, {}, [{ id: 'my-notes', name: 'My Notes' }]), String(block.id)).toMatchObject(expected);
    }
  });

  it("prefers the turn's step for status, title and detail", () => {
    const steps = { r: { name: 'read_my_file', title: 'Read a file', detail: 'My files/x', status: 'running', result: null } };
    expect(toolRow(use('r', 'read_my_file', { path: 'y' }), [], steps, [])).toEqual({
      status: 'running',
      title: 'Read a file',
      detail: 'My files/x',
      result: null,
    });
  });
});

describe('webRow and citations', () => {
  it('labels searches and fetches and lists their sources', () => {
    const search: ContentBlock = { type: 'server_tool_use', id: 's1', name: 'web_search', input: { query: 'weather' } };
    const fetch: ContentBlock = { type: 'server_tool_use', id: 'f1', name: 'web_fetch', input: { url: 'https://www.example.com/a' } };
    const failed: ContentBlock = { type: 'server_tool_use', id: 'f2', name: 'web_fetch', input: {} };
    const other: ContentBlock = { type: 'server_tool_use', id: 'o1', name: 'code_execution', input: {} };
    const messages = [
      message(
        [
          {
            type: 'web_search_tool_result',
            tool_use_id: 's1',
            content: [
              { url: 'https://a.example/x', title: 'A', page_age: '2 days' },
              { url: 'https://b.example/y' },
              { url: 'https://c.example/z', title: 'C' },
              { title: 'no address' },
            ],
          },
          { type: 'web_fetch_tool_result', tool_use_id: 'f1', content: { url: 'https://www.example.com/a', content: { title: 'Page' } } },
          { type: 'web_fetch_tool_result', tool_use_id: 'f2', content: { error_code: 'url_not_accessible' } },
          { type: 'code_execution_tool_result', tool_use_id: 'o1', content: { stdout: '' } },
        ] as ContentBlock[],
        'assistant',
      ),
    ];
    const s = webRow(search, messages);
    expect([s.label, s.outcome, s.sources.map((source) => [source.title, source.age])]).toEqual([
      'Searched the web for “weather”',
      null,
      [
        ['A', '2 days'],
        ['b.example', null],
        ['C', null],
      ],
    ]);
    expect(webRow(fetch, messages)).toMatchObject({ label: 'Read www.example.com', sources: [{ title: 'Page' }] });
    expect(webRow(failed, messages)).toMatchObject({ label: 'Read a web page', outcome: 'Failed: url not accessible' });
    expect(webRow(other, messages)).toMatchObject({ label: 'Sifted through the results', outcome: 'Done' });
    expect(webRow({ ...search, id: 'none', input: {} }, messages)).toEqual({ label: 'Searched the web', outcome: null, sources: [] });
  });

  it('gives one chip per address, by host without "www."', () => {
    const long = 'q'.repeat(241);
    const chips = citations([
      { type: 'text', text: 'a', citations: [{ url: 'https://www.example.com/1', title: 'Ex', cited_text: long }] },
      { type: 'text', text: 'b', citations: [{ url: 'https://www.example.com/1' }, { url: 'https://docs.example.org/2', cited_text: 'short' }] },
    ] as ContentBlock[]);
    expect(chips).toEqual([
      { url: 'https://www.example.com/1', label: 'example.com', tooltip: `Ex\n${'q'.repeat(240)}…` },
      { url: 'https://docs.example.org/2', label: 'docs.example.org', tooltip: 'short' },
    ]);
  });
});
