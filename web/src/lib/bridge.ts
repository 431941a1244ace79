// The one road from the pages to the system: named commands with JSON
// arguments, answered with one JSON value or one error sentence.

interface HostBridge {
  invoke(name: string, args: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __quibos?: HostBridge;
  }
}

/** True when the page runs inside the program, with the host bridge present. */
export function insideProgram(): boolean {
  return typeof window !== 'undefined' && window.__quibos !== undefined;
}

/** Calls a command; resolves with its result, rejects with its error sentence. */
export async function callCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const host = window.__quibos;
  if (!host) throw new Error(`Command ${name} is only available inside QuibOS`);
  return (await host.invoke(name, args)) as T;
}

/** The text of a failure, as the pages show it. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(error);
}
