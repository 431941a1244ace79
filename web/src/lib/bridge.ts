// The one road from the pages to the system: named commands with JSON
// arguments, answered with one JSON value or one error sentence, plus the
// per-call channels and the window events.

import { host, insideProgram } from './host';

export { insideProgram };

/** Calls a command; resolves with its result, rejects with its error sentence. */
export async function callCommand<T = unknown>(name: string, args: object = {}): Promise<T> {
  const bridge = await host();
  return (await bridge.invoke(name, args)) as T;
}

async function callWithChannel<T>(
  name: string,
  args: object,
  key: 'onEvent' | 'onProgress',
  handler: (payload: never) => void,
): Promise<T> {
  const bridge = await host();
  const channel = bridge.channel(handler as (payload: unknown) => void);
  return (await bridge.invoke(name, { ...args, [key]: channel })) as T;
}

/**
 * Calls a command that streams events: one new channel goes into the
 * arguments as `onEvent`, and its messages reach `onEvent` in the order sent.
 */
export function callWithEvents<T = unknown, E = unknown>(
  name: string,
  args: object,
  onEvent: (event: E) => void,
): Promise<T> {
  return callWithChannel<T>(name, args, 'onEvent', onEvent);
}

/** The same with the argument key `onProgress`, for backups and restores. */
export function callWithProgress<T = unknown, P = unknown>(
  name: string,
  args: object,
  onProgress: (progress: P) => void,
): Promise<T> {
  return callWithChannel<T>(name, args, 'onProgress', onProgress);
}

/** Listens to a window event by name; resolves with the function that removes the listener. */
export async function listenWindowEvent<P = unknown>(event: string, callback: (payload: P) => void): Promise<() => void> {
  const bridge = await host();
  return bridge.listen(event, callback as (payload: unknown) => void);
}

/** Tells the host that the page has set up its listeners and takes events. */
export async function pageReady(): Promise<void> {
  (await host()).ready();
}

/** The label of the host window the page runs in. */
export async function windowLabel(): Promise<string> {
  return (await host()).window.label;
}

export async function isMaximized(): Promise<boolean> {
  return (await host()).window.isMaximized();
}

export async function toggleMaximize(): Promise<void> {
  return (await host()).window.toggleMaximize();
}

/**
 * The text of a failure, as the pages show it: a text stays as it is, an
 * error gives its message, anything else its plain string form.
 */
export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  // Errors made in another frame fail `instanceof` but keep their tag.
  if (failure instanceof Error || Object.prototype.toString.call(failure) === '[object Error]') {
    return String((failure as Error).message);
  }
  try {
    return String(failure);
  } catch {
    // An object without a string conversion (no prototype, a hostile proxy).
    return Object.prototype.toString.call(failure);
  }
}
