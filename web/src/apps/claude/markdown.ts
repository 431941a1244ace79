// Claude's text as HTML: CommonMark with tables, task lists,
// strikethrough, autolinks and footnotes. The text comes from outside
// (web pages, plugin results), so nothing in it may act: raw HTML is
// escaped, images are never loaded, and links carry no address the web
// view could follow. A link keeps its address in `data-href` and a
// footnote its target in `data-footnote`; the Markdown view handles both.

import hljs from 'highlight.js/lib/common';
import MarkdownIt from 'markdown-it';
import footnote from 'markdown-it-footnote';
import { tasklist } from '@mdit/plugin-tasklist';
import type { RenderRule } from 'markdown-it/lib/renderer.mjs';

/** The header of a fence that names no language. */
export const PLAIN_CODE_LABEL = 'code';
export const COPY_LABEL = 'Copy';
export const COPIED_LABEL = 'Copied';
/** What an image shows in place of itself, with its alternative text. */
export const imageText = (alt: string) => `[image: ${alt === '' ? 'untitled' : alt}]`;

function setUp(): MarkdownIt {
  const md = new MarkdownIt({ html: false, linkify: true, typographer: false });
  md.use(footnote);
  md.use(tasklist, { disabled: true, label: false });
  const escape = md.utils.escapeHtml;

  // Links: the address goes into a data attribute (markdown-it's own
  // validateLink has already refused javascript:, vbscript:, file: and
  // most data: addresses), and the element is made reachable by keyboard.
  md.renderer.rules.link_open = (tokens, idx, options, _env, self) => {
    const token = tokens[idx]!;
    const href = token.attrGet('href') ?? '';
    token.attrs = (token.attrs ?? []).filter(([name]) => name !== 'href' && name !== 'target' && name !== 'rel');
    token.attrSet('data-href', href);
    token.attrSet('role', 'link');
    token.attrSet('tabindex', '0');
    token.attrSet('class', 'md-link');
    return self.renderToken(tokens, idx, options);
  };

  md.renderer.rules.image = (tokens, idx) => {
    const token = tokens[idx]!;
    const alt = token.children ? md.renderer.renderInlineAsText(token.children, md.options, {}) : token.content;
    return `<span class="md-image">${escape(imageText(alt))}</span>`;
  };

  md.renderer.rules.fence = (tokens, idx) => {
    const token = tokens[idx]!;
    const language = token.info.trim().split(/\s+/)[0] ?? '';
    const known = language !== '' && hljs.getLanguage(language) !== undefined;
    const body = known
      ? hljs.highlight(token.content, { language, ignoreIllegals: true }).value
      : escape(token.content);
    const label = language === '' ? PLAIN_CODE_LABEL : language;
    return (
      `<div class="md-code"><div class="md-code__head"><span class="md-code__lang">${escape(label)}</span>` +
      `<button type="button" class="md-code__copy">${COPY_LABEL}</button></div>` +
      `<pre><code${known ? ` class="hljs language-${escape(language)}"` : ''}>${body}</code></pre></div>`
    );
  };

  md.renderer.rules.code_inline = (tokens, idx) => `<code class="md-chip">${escape(tokens[idx]!.content)}</code>`;
  md.renderer.rules.table_open = () => '<div class="md-table"><table>\n';
  md.renderer.rules.table_close = () => '</table></div>\n';

  // Footnote links jump within their own message: no href, the target id
  // in a data attribute (ids carry the message's own prefix).
  const anchorName = md.renderer.rules.footnote_anchor_name as RenderRule;
  const caption = md.renderer.rules.footnote_caption as RenderRule;
  md.renderer.rules.footnote_ref = (tokens, idx, options, env, self) => {
    const id = anchorName(tokens, idx, options, env, self);
    const subId = (tokens[idx]!.meta as { subId: number }).subId;
    const refId = subId > 0 ? `${id}:${subId}` : id;
    return (
      `<sup class="footnote-ref"><a role="link" tabindex="0" data-footnote="fn${id}" id="fnref${refId}">` +
      `${caption(tokens, idx, options, env, self)}</a></sup>`
    );
  };
  md.renderer.rules.footnote_anchor = (tokens, idx, options, env, self) => {
    let id = anchorName(tokens, idx, options, env, self);
    const subId = (tokens[idx]!.meta as { subId: number }).subId;
    if (subId > 0) id += `:${subId}`;
    return ` <a role="link" tabindex="0" data-footnote="fnref${id}" class="footnote-backref">\u21a9\uFE0E</a>`;
  };
  return md;
}

let shared: MarkdownIt | null = null;

/** The one configured renderer of the pages. */
export function markdownRenderer(): MarkdownIt {
  shared ??= setUp();
  return shared;
}

/**
 * Renders `text` as HTML. `docId` prefixes the footnote and task ids, so
 * that each message's ids are its own.
 */
export function renderMarkdown(text: string, docId: string): string {
  return markdownRenderer().render(text, { docId });
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const LIST_ITEM = /^ {0,3}([-*+]|\d{1,9}[.)])(\s|$)/;
/** Definitions that tie one part of a text to another (footnotes, link references). */
const DEFINITION = /^ {0,3}\[[^\]]+\]:/m;

/**
 * Cuts a text that is still growing into pieces that render alone as they
 * would within the whole: at blank lines outside fenced code, where the
 * next line begins a new block at the margin (not a list item, which may
 * belong to a loose list). Joined, the pieces are the
 * text. A text with footnote or link definitions stays whole, since those
 * reach across pieces. The stream's view renders each piece on its own, so
 * a growing reply renders only its last piece again.
 */
export function splitBlocks(text: string): string[] {
  if (DEFINITION.test(text)) return [text];
  const lines = text.split('\n');
  const pieces: string[] = [];
  let start = 0;
  let fence: string | null = null;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i]!;
    const opener = FENCE.exec(line);
    if (fence === null) {
      if (opener) fence = opener[1]!;
    } else if (opener && opener[1]![0] === fence[0] && opener[1]!.length >= fence.length && line.trim() === opener[1]) {
      fence = null;
    }
    const next = lines[i + 1];
    // A list item after a blank line may continue a loose list.
    const cut = next !== undefined && next !== '' && !/^\s/.test(next) && !LIST_ITEM.test(next);
    if (fence === null && line.trim() === '' && cut && i > start) {
      pieces.push(lines.slice(start, i + 1).join('\n') + '\n');
      start = i + 1;
    }
  }
  pieces.push(lines.slice(start).join('\n'));
  return pieces;
}
