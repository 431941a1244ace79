// A stand-in for the program's web-view layer with the same page-side
// contract: commands answered from a table, channels (which the page may
// close) and window events delivered when a test says so.

import type { ChannelRef, HostBridge } from '../../src/lib/host';

export type Reply = (args: Record<string, unknown>) => unknown;

export class FakeHost implements HostBridge {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  readonly channels = new Map<number, (payload: unknown) => void>();
  readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  readyCalls = 0;
  private nextChannel = 1;

  readonly window = {
    label: 'main',
    isMaximized: async () => false,
    toggleMaximize: async () => {},
  };

  /** Lets a channel go, as the program's bridge does; absent with `{ closes: false }`, as in the design preview. */
  readonly closeChannel?: (ref: ChannelRef) => void;

  constructor(
    private readonly replies: Record<string, Reply> = {},
    options: { closes?: boolean } = {},
  ) {
    if (options.closes !== false) this.closeChannel = (ref) => void this.channels.delete(ref.__channel__);
  }

  async invoke(name: string, args: object): Promise<unknown> {
    this.calls.push({ name, args: args as Record<string, unknown> });
    const reply = this.replies[name];
    if (!reply) throw new Error(`Command ${name} not found`);
    return reply(args as Record<string, unknown>);
  }

  channel(onMessage: (payload: unknown) => void): ChannelRef {
    const id = this.nextChannel++;
    this.channels.set(id, onMessage);
    return { __channel__: id };
  }

  listen(event: string, callback: (payload: unknown) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    set.add(callback);
    return () => void set.delete(callback);
  }

  ready(): void {
    this.readyCalls += 1;
  }

  /** Sends a message on the channel a command received under `key`. */
  send(args: Record<string, unknown>, key: string, payload: unknown): void {
    const ref = args[key] as ChannelRef;
    this.channels.get(ref.__channel__)?.(payload);
  }

  emit(event: string, payload: unknown): void {
    for (const callback of this.listeners.get(event) ?? []) callback(payload);
  }
}
