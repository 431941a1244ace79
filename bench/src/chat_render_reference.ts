// The reference page of bench/chat_render: the same 20 stored replies and
// the same growing reply, rendered with the Claude window's Markdown set-up
// straight into the page, once a frame.

import { renderMarkdown } from '../../web/src/apps/claude/markdown';
import '../../web/src/lib/styles/base.css';
import '../../web/src/apps/claude/claude.css';

interface Bench {
  stored: string[];
  deltas: string[];
  perFrame: number;
}

declare global {
  interface Window {
    __bench: Bench;
    __benchGo: () => Promise<void>;
  }
}

const { stored, deltas, perFrame } = window.__bench;
const list = document.createElement('div');
document.body.append(list);
stored.forEach((text, index) => {
  const reply = document.createElement('div');
  reply.className = 'prose-quib';
  reply.innerHTML = renderMarkdown(text, `s${index}`);
  list.append(reply);
});
const live = document.createElement('div');
live.className = 'prose-quib';
list.append(live);

window.__benchGo = () =>
  new Promise((done) => {
    let text = '';
    let next = 0;
    const frame = () => {
      for (let i = 0; i < perFrame && next < deltas.length; i += 1) text += deltas[next++];
      live.innerHTML = renderMarkdown(text, 'live');
      // Kept in view, as a chat follows its newest text.
      document.scrollingElement!.scrollTop = document.scrollingElement!.scrollHeight;
      if (next < deltas.length) requestAnimationFrame(frame);
      else requestAnimationFrame(() => done());
    };
    requestAnimationFrame(frame);
  });
