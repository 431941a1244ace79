// @vitest-environment happy-dom
// The preview's scripted answers: tried before its sample data, each value
// sent on the call's channel as a task of its own, a throw rejecting with
// its text; every call recorded in the page.

import { afterEach, describe, expect, it } from 'vitest';
import { createPreviewHost } from '../preview';
import { parsePreviewParams } from '../preview/params';

const storage = () => {
  const items = new Map<string, string>();
  return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
};

afterEach(() => {
  delete window.__previewScript;
  delete window.__previewCalls;
});

describe('scripted preview answers', () => {
  it('answer before the sample data, and the rest still answers from it', async () => {
    const host = createPreviewHost({ params: parsePreviewParams(''), storage: storage() });
    window.__previewScript = { apps_list: () => [{ id: 'x', name: 'Scripted' }] };
    await expect(host.invoke('apps_list', { refresh: false })).resolves.toEqual([{ id: 'x', name: 'Scripted' }]);
    await expect(host.invoke('busy_status', {})).resolves.toEqual({ terminals: 0, fileJobs: 0 });
    expect(window.__previewCalls).toEqual([
      { name: 'apps_list', args: { refresh: false } },
      { name: 'busy_status', args: {} },
    ]);
  });

  it('send each value on the call’s channel in its own task, in order', async () => {
    const host = createPreviewHost({ params: parsePreviewParams(''), storage: storage() });
    window.__previewScript = {
      files_transfer: (_args, emit) => {
        emit({ n: 1 });
        emit({ n: 2 });
        return new Promise((resolve) => setTimeout(() => resolve('done'), 20));
      },
    };
    const seen: unknown[] = [];
    const channel = host.channel((event) => {
      seen.push(event);
      // Each event arrives in a task of its own: nothing else is delivered in this one.
      queueMicrotask(() => seen.push('microtask'));
    });
    await expect(host.invoke('files_transfer', { op: 'copy', onEvent: channel })).resolves.toBe('done');
    expect(seen).toEqual([{ n: 1 }, 'microtask', { n: 2 }, 'microtask']);
  });

  it('reject with the text of what they throw', async () => {
    const host = createPreviewHost({ params: parsePreviewParams(''), storage: storage() });
    window.__previewScript = {
      chat_send: () => {
        throw 'Claude is busy';
      },
      chat_cancel: () => Promise.reject(new Error('nothing to stop')),
    };
    await expect(host.invoke('chat_send', {})).rejects.toThrow('Claude is busy');
    await expect(host.invoke('chat_cancel', {})).rejects.toThrow('nothing to stop');
  });
});
