// @vitest-environment happy-dom
// Claude's text is outside input: what renderMarkdown makes of hostile and
// of ordinary Markdown.

import { describe, expect, it } from 'vitest';
import { renderMarkdown, splitBlocks } from './markdown';

function render(text: string, docId = 'm1'): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = renderMarkdown(text, docId);
  return root;
}

describe('Markdown', () => {
  it('lets nothing in the text act: no element of its own, no followable address, no image load', () => {
    const cases: { text: string; shown: string }[] = [
      { text: '<script>alert(1)</script>', shown: '<script>alert(1)</script>' },
      { text: 'a <img src=x onerror="alert(1)"> b', shown: 'a <img src=x onerror="alert(1)"> b' },
      { text: '![the logo](https://example.com/logo.png)', shown: '[image: the logo]' },
      { text: '![](https://example.com/logo.png)', shown: '[image: untitled]' },
      { text: '[click](javascript:alert(1))', shown: '[click](javascript:alert(1))' },
    ];
    for (const { text, shown } of cases) {
      const root = render(text);
      expect(root.textContent?.trim(), text).toBe(shown);
      expect(root.querySelector('script, img, iframe, [onerror], [href], [src]'), text).toBeNull();
    }
  });

  it('keeps a link address in a data attribute, reachable by keyboard', () => {
    const cases: [text: string, href: string][] = [
      ['[docs](https://example.com/a)', 'https://example.com/a'],
      ['[app](quibos:plugin/x)', 'quibos:plugin/x'],
      ['[plain](http://example.com)', 'http://example.com'],
      ['see https://example.com/b now', 'https://example.com/b'],
    ];
    for (const [text, href] of cases) {
      const link = render(text).querySelector('a');
      expect(link?.getAttribute('data-href'), text).toBe(href);
      expect(link?.hasAttribute('href'), text).toBe(false);
      expect(link?.getAttribute('tabindex'), text).toBe('0');
    }
  });

  it('gives fences a header with their language or "code" and highlights only known languages', () => {
    const root = render('```python\nprint("<b>")\n```\n\n```\nplain <i>\n```\n\n```nosuchlang\nx\n```');
    const heads = [...root.querySelectorAll('.md-code__head')].map((head) => [
      head.querySelector('.md-code__lang')?.textContent,
      head.querySelector('button')?.textContent,
    ]);
    expect(heads).toEqual([
      ['python', 'Copy'],
      ['code', 'Copy'],
      ['nosuchlang', 'Copy'],
    ]);
    const codes = [...root.querySelectorAll('pre code')];
    expect(codes.map((code) => code.textContent)).toEqual(['print("<b>")\n', 'plain <i>\n', 'x\n']);
    expect(codes[0]?.querySelector('.hljs-string')).not.toBeNull();
    expect(codes.slice(1).map((code) => code.children.length)).toEqual([0, 0]);
  });

  it('renders the GitHub extensions', () => {
    const root = render(
      ['| a | b |', '| - | - |', '| 1 | 2 |', '', '- [x] done', '- [ ] open', '', '~~gone~~ and `chip`', '', 'Note.[^n]', '', '[^n]: The note.'].join('\n'),
    );
    expect(root.querySelector('.md-table > table td')?.textContent).toBe('1');
    const boxes = [...root.querySelectorAll<HTMLInputElement>('li input[type="checkbox"]')];
    expect(boxes.map((box) => [box.checked, box.disabled])).toEqual([
      [true, true],
      [false, true],
    ]);
    expect(root.querySelector('s')?.textContent).toBe('gone');
    expect(root.querySelector('code.md-chip')?.textContent).toBe('chip');
    const ref = root.querySelector('.footnote-ref [data-footnote]');
    const target = ref?.getAttribute('data-footnote') ?? '';
    expect(target).toContain('m1');
    expect(root.querySelector(`[id="${target}"]`)?.textContent).toContain('The note.');
  });

  it('keeps the footnote ids of two messages apart', () => {
    const text = 'A[^1]\n\n[^1]: one';
    const ids = (docId: string) => [...render(text, docId).querySelectorAll('[id]')].map((element) => element.id);
    const first = ids('m1');
    const second = ids('m2');
    expect(first.length).toBeGreaterThan(0);
    expect(first.filter((id) => second.includes(id))).toEqual([]);
  });
});

describe('splitBlocks', () => {
  it('cuts a growing text only where its pieces render as within the whole', () => {
    const cases: string[] = [
      '# Title\n\nA paragraph\nover two lines.\n\n- one\n- two\n\n1. first\n\n2. second\n\nEnd.',
      'Code:\n\n```python\nx = 1\n\ny = 2\n```\n\nAfter the fence.',
      '~~~\nopen fence with a blank line\n\nstill code\n',
      '| a | b |\n| - | - |\n| 1 | 2 |\n\nA *quote*:\n\n> quoted\n\n    indented code\n\n    more of it\n\ntext',
      'A note.[^1]\n\n[^1]: The note.',
      '',
    ];
    for (const text of cases) {
      const pieces = splitBlocks(text);
      expect(pieces.join(''), text).toBe(text);
      expect(pieces.map((piece) => renderMarkdown(piece, 'd')).join(''), text).toBe(renderMarkdown(text, 'd'));
    }
    expect(splitBlocks('one\n\ntwo\n\nthree')).toEqual(['one\n\n', 'two\n\n', 'three']);
    expect(splitBlocks('```\na\n\nb\n```')).toHaveLength(1);
  });
});
