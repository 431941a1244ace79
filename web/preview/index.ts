// The design preview's host: the page-bridge stand-in of host.ts answering
// every call after 60 ms from sample data, each domain's commands from
// handlers/<domain>.ts. install.ts puts it in front of the pages.

import { activityHandlers } from './handlers/activity';
import { appsHandlers } from './handlers/apps';
import { backupHandlers } from './handlers/backup';
import { chatHandlers } from './handlers/chat';
import { claudeHandlers } from './handlers/claude';
import { computerHandlers } from './handlers/computer';
import { driveHandlers } from './handlers/drive';
import { filesHandlers } from './handlers/files';
import { notificationsHandlers } from './handlers/notifications';
import { pluginsHandlers } from './handlers/plugins';
import { sessionHandlers } from './handlers/session';
import { settingsHandlers } from './handlers/settings';
import { systemHandlers } from './handlers/system';
import { terminalHandlers } from './handlers/terminal';
import { themesHandlers } from './handlers/themes';
import { PageHost, type Handlers, type HostCall, type ScriptedAnswer } from './host';
import { parsePreviewParams, type PreviewParams } from './params';

/** How long every answer of the preview takes. */
export const PREVIEW_DELAY_MS = 60;

/** The preview's answer to a command it has no sample answer for. */
export const noHandlerText = (name: string) => `Design preview: no handler for ${name}`;

/** The browser storage the preview keeps its settings in; a plain map where there is none. */
export interface PreviewStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function memoryStorage(): PreviewStorage {
  const items = new Map<string, string>();
  return { getItem: (key) => items.get(key) ?? null, setItem: (key, value) => void items.set(key, value) };
}

function browserStorage(): PreviewStorage {
  try {
    if (typeof localStorage !== 'undefined') return localStorage;
  } catch {
    // Storage refused (a sandboxed page): keep the settings in memory.
  }
  return memoryStorage();
}

export interface PreviewOptions {
  params?: PreviewParams;
  storage?: PreviewStorage;
  now?: () => number;
}

/** What the answers of every domain may use. */
export interface PreviewContext {
  readonly params: PreviewParams;
  readonly storage: PreviewStorage;
  /** The current time in unix seconds. */
  now(): number;
  /** The host answering: to send window events, and to keep timers until it is disposed. */
  readonly host: PageHost;
}

const domains: ((context: PreviewContext) => Handlers)[] = [
  sessionHandlers,
  systemHandlers,
  driveHandlers,
  settingsHandlers,
  notificationsHandlers,
  activityHandlers,
  appsHandlers,
  terminalHandlers,
  themesHandlers,
  pluginsHandlers,
  backupHandlers,
  claudeHandlers,
  chatHandlers,
  computerHandlers,
  filesHandlers,
];

declare global {
  interface Window {
    /**
     * Scripted answers for the preview, by command, tried before its sample
     * data: tests and demonstrations set it to shape what a page sees.
     */
    __previewScript?: Record<string, ScriptedAnswer>;
    /** Every command the pages called, in order. */
    __previewCalls?: HostCall[];
    /** Sends a window event to the page, as the program would (tests and demonstrations). */
    __previewEmit?: (event: string, payload: unknown) => void;
  }
}

function scriptedInPage(name: string): ScriptedAnswer | undefined {
  const script = typeof window === 'undefined' ? undefined : window.__previewScript;
  return script && Object.prototype.hasOwnProperty.call(script, name) ? script[name] : undefined;
}

function recordInPage(call: HostCall): void {
  if (typeof window === 'undefined') return;
  (window.__previewCalls ??= []).push(call);
}

export function createPreviewHost(options: PreviewOptions = {}): PageHost {
  const params = options.params ?? parsePreviewParams(typeof location === 'undefined' ? '' : location.search);
  const host = new PageHost({
    delayMs: PREVIEW_DELAY_MS,
    unknownCommand: noHandlerText,
    preview: !params.live,
    closesChannels: false,
    scripted: scriptedInPage,
    onCall: recordInPage,
  });
  const context: PreviewContext = {
    params,
    storage: options.storage ?? browserStorage(),
    now: options.now ?? (() => Math.floor(Date.now() / 1000)),
    host,
  };
  for (const domain of domains) host.handle(domain(context));
  return host;
}
