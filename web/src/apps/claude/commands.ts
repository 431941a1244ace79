// The commands the Claude store calls, as one table a test can replace in
// part, and the records of the key's status and the models list.

import { openExternal } from '../../api/apps';
import { chatCommands } from '../../api/chat';
import { claudeCommands } from '../../api/claude';
import { computerCommands, type ComputerDecision } from '../../api/computer';
import type { Json } from '../../lib/host';
import { pluginHost } from '../../plugin-host/host';
import { prepareFile, type PreparedFile } from './attach';
import type { ComputerEvent, ComputerReport, ComputerRunResult } from './computer';
import type { Attachment, ChatEvent, Conversation, ConversationDetail, Overrides, TurnResult } from './types';

/** The vault's state as the core reports it. */
export interface KeyStatus {
  vault: boolean;
  unlocked: boolean;
  source: 'vault' | 'keyring' | null;
  rememberedHere: boolean;
  keyringAvailable: boolean;
  hint: string | null;
}

/** The reply of `claude_status`. */
export interface ClaudeStatus {
  key: KeyStatus;
  defaultModel: string;
  defaultSystemPrompt: string;
  modelsFetchedAt: number | null;
}

/** One model of the models list. */
export interface ModelInfo {
  id: string;
  displayName: string;
  maxInputTokens: number | null;
  maxTokens: number | null;
  vision: boolean;
  pdf: boolean;
  adaptiveThinking: boolean;
  effortLevels: string[];
  compaction: boolean;
  createdAt: string | null;
}

export type EventSink = (event: ChatEvent) => void;

export interface ClaudeStoreCommands {
  status: () => Promise<ClaudeStatus>;
  models: (refresh: boolean) => Promise<ModelInfo[]>;
  lockKey: () => Promise<unknown>;
  conversations: () => Promise<Conversation[]>;
  create: () => Promise<Conversation>;
  detail: (id: string) => Promise<ConversationDetail>;
  update: (id: string, title: string | null, pinned: boolean | null) => Promise<unknown>;
  remove: (id: string) => Promise<unknown>;
  truncate: (id: string, fromMessageId: number) => Promise<unknown>;
  exportConversation: (id: string) => Promise<string>;
  addAttachment: (conversationId: string, name: string, mediaType: string, data: string) => Promise<Attachment>;
  addAttachmentPath: (conversationId: string, path: string) => Promise<Attachment>;
  preview: (id: string) => Promise<string | null>;
  /** Reads a browser file for sending. */
  prepareFile: (file: File) => Promise<PreparedFile>;
  send: (
    conversationId: string,
    text: string,
    attachmentIds: string[],
    overrides: Overrides,
    onEvent: EventSink,
  ) => Promise<TurnResult>;
  regenerate: (conversationId: string, overrides: Overrides, onEvent: EventSink) => Promise<TurnResult>;
  cancel: (conversationId: string) => Promise<boolean>;
  answerTool: (requestId: string, value: Json) => Promise<boolean>;
  openExternal: (url: string) => Promise<unknown>;
  /** Runs a plugin's tool for Claude; what it yields goes back as the tool's answer. */
  runPluginTool: (pluginId: string, tool: string, input: Json) => Promise<PluginToolAnswer>;
  report: () => Promise<ComputerReport>;
  runTask: (
    conversationId: string,
    text: string,
    overrides: Overrides,
    onEvent: (event: ComputerEvent) => void,
  ) => Promise<ComputerRunResult>;
  decide: (requestId: string, decision: ComputerDecision, reason: string | null) => Promise<boolean>;
  pause: (paused: boolean) => Promise<unknown>;
  /** A stored screenshot of a conversation as a data address. */
  thumb: (conversationId: string, shotId: string) => Promise<string>;
}

/** What a plugin tool yields for Claude. */
export type PluginToolAnswer = { ok: true; result: Json } | { ok: false; error: string };

/** The answer of a plugin tool of a plugin that is not running. */
export const PLUGIN_OFF_TEXT = 'That plugin is turned off.';

export const defaultCommands: ClaudeStoreCommands = {
  status: () => claudeCommands.status<ClaudeStatus>(),
  models: (refresh) => claudeCommands.models<ModelInfo[]>(refresh),
  lockKey: () => claudeCommands.keyLock(),
  conversations: () => chatCommands.conversationsList<Conversation[]>(),
  create: () => chatCommands.conversationNew<Conversation>(),
  detail: (id) => chatCommands.conversationDetail<ConversationDetail>(id),
  update: (id, title, pinned) => chatCommands.conversationUpdate(id, title, pinned),
  remove: (id) => chatCommands.conversationDelete(id),
  truncate: (id, fromMessageId) => chatCommands.conversationTruncate(id, fromMessageId),
  exportConversation: (id) => chatCommands.conversationExport<string>(id),
  addAttachment: (conversationId, name, mediaType, data) =>
    chatCommands.attachmentAdd<Attachment>(conversationId, name, mediaType, data),
  addAttachmentPath: (conversationId, path) => chatCommands.attachmentAddPath<Attachment>(conversationId, path),
  preview: (id) => chatCommands.attachmentPreview<string | null>(id),
  prepareFile,
  send: (conversationId, text, attachmentIds, overrides, onEvent) =>
    chatCommands.chatSend<TurnResult, ChatEvent>(conversationId, text, attachmentIds, { ...overrides }, onEvent),
  regenerate: (conversationId, overrides, onEvent) =>
    chatCommands.chatRegenerate<TurnResult, ChatEvent>(conversationId, { ...overrides }, onEvent),
  cancel: (conversationId) => chatCommands.chatCancel(conversationId),
  answerTool: (requestId, value) => chatCommands.chatToolAnswer(requestId, value),
  openExternal: (url) => openExternal(url),
  runPluginTool: (pluginId, tool, input) => pluginHost.runPluginTool(pluginId, tool, input),
  report: () => computerCommands.report<ComputerReport>(),
  runTask: (conversationId, text, overrides, onEvent) =>
    computerCommands.run<ComputerRunResult, ComputerEvent>(conversationId, text, { ...overrides }, onEvent),
  decide: (requestId, decision, reason) => computerCommands.decide(requestId, decision, reason),
  pause: (paused) => computerCommands.pause(paused),
  thumb: (conversationId, shotId) => computerCommands.thumb(conversationId, shotId),
};
