// @vitest-environment happy-dom
// Host file drops: the drop target under the pointer is marked, at the
// device pixel ratio, and a drop reaches the handler of its name.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { FILE_DROP_UNAVAILABLE, fileDropRouter, installFileDrop, registerFileDrop } from '../../src/shell/filedrop';

function page() {
  document.body.innerHTML = `
    <div data-file-drop="files" id="files"><span id="inside"></span></div>
    <div data-file-drop="desktop" id="desktop"></div>
    <div id="plain"></div>`;
  const at: Record<string, Element> = {
    '100,50': document.getElementById('inside')!,
    '300,50': document.getElementById('desktop')!,
    '500,50': document.getElementById('plain')!,
  };
  const seen: [number, number][] = [];
  const elementAt = (x: number, y: number) => {
    seen.push([x, y]);
    return at[`${x},${y}`] ?? null;
  };
  return { seen, route: fileDropRouter({ elementAt, ratio: () => 2 }) };
}

const marked = () => [...document.querySelectorAll('[data-drop-hover]')].map((e) => e.id);

afterEach(() => {
  document.body.innerHTML = '';
});

describe('host file drops', () => {
  it('marks exactly the drop target under the pointer, at ratio 2', () => {
    const { seen, route } = page();
    route({ type: 'enter', paths: [], position: { x: 200, y: 100 } });
    expect(seen).toEqual([[100, 50]]);
    expect(marked()).toEqual(['files']);
    route({ type: 'over', paths: [], position: { x: 600, y: 100 } });
    expect(marked()).toEqual(['desktop']);
    route({ type: 'over', paths: [], position: { x: 1000, y: 100 } });
    expect(marked()).toEqual([]);
    route({ type: 'over', paths: [], position: { x: 200, y: 100 } });
    route({ type: 'leave', paths: [], position: null });
    expect(marked()).toEqual([]);
  });

  it('hands a drop with paths to the handler of its target’s name', () => {
    const { route } = page();
    const files = vi.fn();
    const stop = registerFileDrop('files', files);
    route({ type: 'over', paths: [], position: { x: 200, y: 100 } });
    route({ type: 'drop', paths: ['/home/a.txt', '/home/b'], position: { x: 200, y: 100 } });
    expect(marked()).toEqual([]);
    expect(files).toHaveBeenCalledTimes(1);
    expect(files).toHaveBeenCalledWith(['/home/a.txt', '/home/b'], document.getElementById('files'));
    // No paths, no handler for the name, or no target: nothing is called.
    route({ type: 'drop', paths: [], position: { x: 200, y: 100 } });
    route({ type: 'drop', paths: ['/x'], position: { x: 600, y: 100 } });
    route({ type: 'drop', paths: ['/x'], position: { x: 1000, y: 100 } });
    expect(files).toHaveBeenCalledTimes(1);
    stop();
    route({ type: 'drop', paths: ['/x'], position: { x: 200, y: 100 } });
    expect(files).toHaveBeenCalledTimes(1);
  });

  it('keeps a newer handler when an older one is removed', () => {
    const { route } = page();
    const older = vi.fn();
    const newer = vi.fn();
    const removeOlder = registerFileDrop('files', older);
    const removeNewer = registerFileDrop('files', newer);
    removeOlder();
    route({ type: 'drop', paths: ['/x'], position: { x: 200, y: 100 } });
    expect(newer).toHaveBeenCalledTimes(1);
    expect(older).not.toHaveBeenCalled();
    removeNewer();
  });

  it('only says so on the console when the drag events cannot be had', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const stop = await installFileDrop();
    expect(error.mock.calls[0]?.[0]).toBe(FILE_DROP_UNAVAILABLE);
    stop();
    error.mockRestore();
  });
});
