// The page API against the program's own command registry, as `quib-cmd
// --list` prints it when the program is built: every command the pages call
// exists with the argument keys it reads (or is listed as not built yet),
// and every command has its page API line, so the two sides cannot drift
// apart.

import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PageHost } from '../preview/host';

interface ListedArg {
  key: string;
  type: string;
  optional: boolean;
}
interface ListedCommand {
  name: string;
  channel: string | null;
  args: ListedArg[];
}

function commandList(): ListedCommand[] {
  const path = process.env.QUIB_COMMAND_LIST ?? resolve(__dirname, '../../build/commands.json');
  if (!existsSync(path)) {
    throw new Error(`no command list at ${path}: build the program first (the build writes it with quib-cmd --list)`);
  }
  return JSON.parse(readFileSync(path, 'utf8')) as ListedCommand[];
}

/**
 * Commands the page API already calls whose rows are not built yet: they
 * answer "Command {name} not found" until then. A command leaves this list
 * with the row that builds it.
 */
const NOT_BUILT_YET = new Set<string>([]);

/** Page API members that call no command of their own. */
const NOT_COMMANDS = new Set(['subscribe', 'assetUrl']);

/** Calls every function of every page API object and records the command each one calls with its keys. */
async function pageCalls(): Promise<Map<string, { api: string; keys: string[] }>> {
  vi.resetModules();
  const host = new PageHost();
  vi.stubGlobal('window', { __quibos: host });
  const api = (await import('../src/api')) as Record<string, unknown>;
  const calls = new Map<string, { api: string; keys: string[] }>();
  for (const [objectName, object] of Object.entries(api)) {
    if (!objectName.endsWith('Api') || typeof object !== 'object' || object === null) continue;
    for (const [member, fn] of Object.entries(object as Record<string, unknown>)) {
      if (typeof fn !== 'function' || NOT_COMMANDS.has(member)) continue;
      const before = host.calls.length;
      // Every argument a function: a handler where one is wanted, and only
      // the keys matter here.
      const args = Array.from({ length: Math.max(fn.length, 6) }, () => () => {});
      await Promise.resolve((fn as (...a: unknown[]) => unknown)(...args)).catch(() => {});
      const made = host.calls.slice(before);
      expect(made.length, `${objectName}.${member} calls one command`).toBe(1);
      const [call] = made;
      if (call) calls.set(call.name, { api: `${objectName}.${member}`, keys: Object.keys(call.args).sort() });
    }
  }
  return calls;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('page API and command registry', () => {
  // It loads every module of the page API first, which takes more than the
  // default 5 s on a busy machine.
  it('call the same commands with the same argument keys', async () => {
    const listed = new Map(commandList().map((c) => [c.name, c]));
    const calls = await pageCalls();
    const problems: string[] = [];

    for (const [name, call] of calls) {
      const command = listed.get(name);
      if (!command) {
        if (!NOT_BUILT_YET.has(name)) problems.push(`${call.api} calls ${name}, which the registry does not have`);
        continue;
      }
      if (NOT_BUILT_YET.has(name)) problems.push(`${name} has its row now: take it out of NOT_BUILT_YET`);
      const channel = command.channel ? [command.channel] : [];
      const all = [...command.args.map((a) => a.key), ...channel];
      const required = [...command.args.filter((a) => !a.optional).map((a) => a.key), ...channel];
      for (const key of call.keys) if (!all.includes(key)) problems.push(`${call.api} sends ${key}, which ${name} does not read`);
      for (const key of required) if (!call.keys.includes(key)) problems.push(`${call.api} leaves out ${key} of ${name}`);
    }
    for (const name of listed.keys()) if (!calls.has(name)) problems.push(`${name} has no page API line`);
    expect(problems).toEqual([]);
  }, 30_000);
});
