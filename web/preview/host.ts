// The one stand-in for the program's web-view layer: the same page-side
// contract (commands, channels, window events, the window) answered in the
// page from a table of handlers. The design preview installs one with its
// sample answers (see index.ts); the tests make their own.
//
// The preview installs its host before any page script runs, so nothing
// here may read the page global when it loads: from web/src it imports
// only types and the domain-free disposables.

import { DisposableStore } from '../src/lib/disposables';
import type { ChannelRef, HostBridge } from '../src/lib/host';

export type Args = Record<string, unknown>;

/** Answers one command: returns its result, or throws its error sentence. */
export type Handler = (args: Args) => unknown;

export type Handlers = Record<string, Handler>;

/**
 * A scripted answer: takes the call's arguments and a function that sends a
 * value on the call's channel (each send its own task, in order); returns
 * the result (or a promise of it), or throws its error sentence.
 */
export type ScriptedAnswer = (args: Args, emit: (value: unknown) => void) => unknown;

/** One command call as the host saw it. */
export interface HostCall {
  name: string;
  args: Args;
}

/** The program's own answer to a command it does not know. */
export const commandNotFound = (name: string) => `Command ${name} not found`;

export interface PageHostOptions {
  handlers?: Handlers;
  /** How long each answer takes in milliseconds; 0 answers as soon as the call has returned. */
  delayMs?: number;
  /** The error sentence for a command without a handler; the program's by default. */
  unknownCommand?: (name: string) => string;
  /** True for the design preview: the pages then know they run outside the program. */
  preview?: boolean;
  /** Whether the page can let a channel go, as in the program; by default everywhere but the preview. */
  closesChannels?: boolean;
  /** A scripted answer for a command, tried before the handlers; undefined leaves the call to them. */
  scripted?: (name: string) => ScriptedAnswer | undefined;
  /** Told of every command call. */
  onCall?: (call: HostCall) => void;
}

function asError(failure: unknown): Error {
  return failure instanceof Error ? failure : new Error(String(failure));
}

function owns(table: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(table, key);
}

export class PageHost implements HostBridge {
  readonly preview: boolean;
  /** Every command called, in order, with its arguments. */
  readonly calls: HostCall[] = [];
  /** How often the page said that it takes events. */
  readyCalls = 0;
  /** What the answers keep running (simulated events), released by `dispose`. */
  readonly disposables = new DisposableStore();

  private readonly handlers: Handlers = {};
  private readonly delayMs: number;
  private readonly unknownCommand: (name: string) => string;
  private readonly scripted: ((name: string) => ScriptedAnswer | undefined) | undefined;
  private readonly onCall: ((call: HostCall) => void) | undefined;
  private readonly channels = new Map<number, (payload: unknown) => void>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private nextChannel = 1;
  private maximized = false;

  readonly window = {
    label: 'main',
    isMaximized: () => this.answer(() => this.maximized),
    toggleMaximize: () =>
      this.answer(() => {
        this.maximized = !this.maximized;
      }),
  };

  /** Lets a channel go, as the program's bridge does; absent where the host cannot (the preview). */
  readonly closeChannel?: (ref: ChannelRef) => void;

  constructor(options: PageHostOptions = {}) {
    this.preview = options.preview ?? false;
    if (options.closesChannels ?? !this.preview) this.closeChannel = (ref) => void this.channels.delete(ref.__channel__);
    this.delayMs = options.delayMs ?? 0;
    this.unknownCommand = options.unknownCommand ?? commandNotFound;
    this.scripted = options.scripted;
    this.onCall = options.onCall;
    if (options.handlers) this.handle(options.handlers);
  }

  /** Adds answers to commands; a command can have one answer only. */
  handle(handlers: Handlers): void {
    for (const [name, handler] of Object.entries(handlers)) {
      if (owns(this.handlers, name)) throw new Error(`${name} is answered twice`);
      this.handlers[name] = handler;
    }
  }

  invoke(name: string, args: object): Promise<unknown> {
    const call: HostCall = { name, args: args as Args };
    this.calls.push(call);
    this.onCall?.(call);
    const scripted = this.scripted?.(name);
    if (scripted) {
      const channel = call.args.onEvent ?? call.args.onProgress;
      const emit = (value: unknown) => void setTimeout(() => this.send(channel, value), 0);
      return this.answer(() => scripted(call.args, emit)).catch((failure: unknown) => {
        throw asError(failure);
      });
    }
    const handler = owns(this.handlers, name) ? this.handlers[name] : undefined;
    return this.answer(() => {
      if (!handler) throw new Error(this.unknownCommand(name));
      return handler(call.args);
    });
  }

  channel(onMessage: (payload: unknown) => void): ChannelRef {
    const id = this.nextChannel++;
    this.channels.set(id, onMessage);
    return Object.freeze({ __channel__: id });
  }

  listen(event: string, callback: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(callback);
    return () => void set.delete(callback);
  }

  ready(): void {
    this.readyCalls += 1;
  }

  /** How many channels the page holds open. */
  get openChannels(): number {
    return this.channels.size;
  }

  /** Sends a message on a channel that a command received. */
  send(channel: unknown, payload: unknown): void {
    const id = (channel as Partial<ChannelRef> | null)?.__channel__;
    if (typeof id === 'number') this.channels.get(id)?.(payload);
  }

  /** Sends a window event to every listener of the page. */
  emit(event: string, payload: unknown): void {
    for (const callback of [...(this.listeners.get(event) ?? [])]) callback(payload);
  }

  dispose(): void {
    this.disposables.dispose();
  }

  private answer<T>(work: () => T): Promise<T> {
    const settle = (resolve: (value: T) => void, reject: (failure: Error) => void) => {
      try {
        resolve(work());
      } catch (failure) {
        reject(asError(failure));
      }
    };
    return new Promise((resolve, reject) => {
      if (this.delayMs > 0) setTimeout(() => settle(resolve, reject), this.delayMs);
      else queueMicrotask(() => settle(resolve, reject));
    });
  }
}
