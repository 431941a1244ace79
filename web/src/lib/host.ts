// The page side of the program's web-view layer, and where the pages get it.
//
// Inside the program the layer injects a frozen `window.__quibos` into the
// top frame of the program's own pages. The design preview installs its own
// host there before the pages load; that host says it is the preview, so
// the pages know they run outside the program.

/** Any JSON value, as commands take and give them. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** A function that takes the events or the progress of one call, in the order sent. */
export type EventHandler<E> = (event: E) => void;

/** A channel reference to put into a command's arguments. */
export interface ChannelRef {
  readonly __channel__: number;
}

/** The host window the page runs in. */
export interface HostWindow {
  readonly label: string;
  isMaximized(): Promise<boolean>;
  toggleMaximize(): Promise<void>;
}

/** What the web-view layer offers the page. */
export interface HostBridge {
  /** Calls a command; resolves with its parsed JSON result, rejects with an Error whose message is the error sentence. */
  invoke(name: string, args: object): Promise<unknown>;
  /** Makes a one-way channel whose messages call `onMessage` in the order they were sent. */
  channel(onMessage: (payload: unknown) => void): ChannelRef;
  /** Listens to a window event by name; returns the function that removes the listener. */
  listen(event: string, callback: (payload: unknown) => void): () => void;
  /** Tells the host that the page now takes events. */
  ready(): void;
  readonly window: HostWindow;
  /** True for the design preview's host, which stands in for the program outside it. */
  readonly preview?: boolean;
  /** Lets a channel go so that the host keeps no handler for it; the program's bridge has it. */
  closeChannel?(ref: ChannelRef): void;
}

declare global {
  interface Window {
    __quibos?: HostBridge;
  }
}

const injected: HostBridge | undefined = typeof window === 'undefined' ? undefined : window.__quibos;

/** True when the page runs inside the program; decided once, when the page loads. */
export const insideProgram: boolean = injected !== undefined && injected.preview !== true;

/** The message of a call in a page that has no host: outside the program, without the design preview. */
export const NO_PREVIEW_TEXT = 'Design preview: this build has no design preview.';

/** The host of this page: the program's bridge, or the design preview's stand-in. */
export function host(): Promise<HostBridge> {
  return injected ? Promise.resolve(injected) : Promise.reject(new Error(NO_PREVIEW_TEXT));
}

/** The same at once: none when the page has no host. */
export function hostNow(): HostBridge | undefined {
  return injected;
}
