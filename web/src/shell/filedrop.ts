// Host file drag and drop: the program reports drags over its window with
// the pointer position in device pixels and, on a drop, the host paths. The
// shell marks the drop target under the pointer (the nearest element with a
// `data-file-drop` name) and hands a drop to the handler of that name.

import { listenWindowEvent } from '../lib/bridge';

/** The window event the program sends for host drags. */
export const DRAG_DROP_EVENT = 'drag-drop';
/** The console label of a failed subscription. */
export const FILE_DROP_UNAVAILABLE = 'file drop unavailable';

export interface DragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave' | 'cancel';
  paths: string[];
  /** In device pixels; null for a leave. */
  position: { x: number; y: number } | null;
}

export type FileDropHandler = (paths: string[], element: Element) => void;

const handlers = new Map<string, FileDropHandler>();

/**
 * Registers the handler of host file drops on every element whose
 * `data-file-drop` is `name`. Returns the function that removes it, if it is
 * still the registered one.
 */
export function registerFileDrop(name: string, handler: FileDropHandler): () => void {
  handlers.set(name, handler);
  return () => {
    if (handlers.get(name) === handler) handlers.delete(name);
  };
}

export interface FileDropRouting {
  /** The element at a point in CSS pixels. */
  elementAt?: (x: number, y: number) => Element | null;
  /** The device pixel ratio, read at each event. */
  ratio?: () => number;
}

/** Routes the events of host drags to the drop targets and their handlers. */
export function fileDropRouter({
  elementAt = (x, y) => document.elementFromPoint(x, y),
  ratio = () => window.devicePixelRatio || 1,
}: FileDropRouting = {}): (event: DragDropEvent) => void {
  let marked: Element | null = null;
  const mark = (element: Element | null) => {
    if (marked === element) return;
    marked?.removeAttribute('data-drop-hover');
    marked = element;
    marked?.setAttribute('data-drop-hover', '');
  };
  const targetAt = (position: DragDropEvent['position']): Element | null => {
    if (!position) return null;
    const scale = ratio();
    return elementAt(position.x / scale, position.y / scale)?.closest('[data-file-drop]') ?? null;
  };
  return (event) => {
    switch (event.type) {
      case 'enter':
      case 'over':
        mark(targetAt(event.position));
        break;
      case 'drop': {
        mark(null);
        const target = targetAt(event.position);
        const handler = target ? handlers.get(target.getAttribute('data-file-drop') ?? '') : undefined;
        if (target && handler && Array.isArray(event.paths) && event.paths.length > 0) handler(event.paths, target);
        break;
      }
      default:
        mark(null);
    }
  };
}

/** Subscribes to the program's drag events (inside the program, once); resolves with the function that stops. */
export async function installFileDrop(routing: FileDropRouting = {}): Promise<() => void> {
  try {
    return await listenWindowEvent<DragDropEvent>(DRAG_DROP_EVENT, fileDropRouter(routing));
  } catch (failure) {
    console.error(FILE_DROP_UNAVAILABLE, failure);
    return () => {};
  }
}
