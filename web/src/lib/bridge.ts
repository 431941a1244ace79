// The one road from the pages to the system: named commands with JSON
// arguments, answered with one JSON value or one error sentence, plus the
// per-call channels and the window events.

import { host, hostNow, insideProgram } from './host';
import type { ChannelRef, HostBridge } from './host';

export { insideProgram };

/** Calls a command; resolves with its result, rejects with its error sentence. */
export async function callCommand<T = unknown>(name: string, args: object = {}): Promise<T> {
  const bridge = await host();
  return (await bridge.invoke(name, args)) as T;
}

/**
 * The same, with the call on its way before this returns instead of after
 * the task that makes it: for a call made in the middle of long work, as the
 * terminal acknowledges output while the emulator draws a flood of it.
 */
export function callCommandNow<T = unknown>(name: string, args: object = {}): Promise<T> {
  const bridge = hostNow();
  return bridge ? (bridge.invoke(name, args) as Promise<T>) : callCommand<T>(name, args);
}

/**
 * Calls a command with one new channel under `key`. The channel is closed
 * when the call's reply arrives, success or failure: later messages are
 * dropped and the host lets the handler go. With `until`, a successful call
 * keeps it past the reply until a message for which `until` holds.
 */
async function callWithChannel<T, P>(
  name: string,
  args: object,
  key: 'onEvent' | 'onProgress',
  handler: (payload: P) => void,
  until?: (payload: P) => boolean,
): Promise<T> {
  const bridge: HostBridge = await host();
  let open = true;
  let replied = false;
  let ended = false;
  const close = (): void => {
    if (!open) return;
    open = false;
    bridge.closeChannel?.(channel);
  };
  const channel: ChannelRef = bridge.channel((payload) => {
    if (!open) return;
    try {
      handler(payload as P);
    } finally {
      if (until?.(payload as P)) {
        ended = true;
        if (replied) close();
      }
    }
  });
  try {
    const result = (await bridge.invoke(name, { ...args, [key]: channel })) as T;
    replied = true;
    if (!until || ended) close();
    return result;
  } catch (failure) {
    close();
    throw failure;
  }
}

/**
 * Calls a command that streams events: one new channel goes into the
 * arguments as `onEvent`, and its messages reach `onEvent` in the order sent,
 * until the call's reply arrives. A command whose work goes on sending after
 * its reply (a terminal's output after `terminal_spawn`) passes `until`: its
 * channel then lasts until the event for which `until` holds.
 */
export function callWithEvents<T = unknown, E = unknown>(
  name: string,
  args: object,
  onEvent: (event: E) => void,
  until?: (event: E) => boolean,
): Promise<T> {
  return callWithChannel<T, E>(name, args, 'onEvent', onEvent, until);
}

/** The same with the argument key `onProgress`, for backups and restores (over at their reply). */
export function callWithProgress<T = unknown, P = unknown>(
  name: string,
  args: object,
  onProgress: (progress: P) => void,
): Promise<T> {
  return callWithChannel<T, P>(name, args, 'onProgress', onProgress);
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
