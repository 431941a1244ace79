// The records the Claude window gets from the chat commands, as the core
// writes them.

import type { Json } from '../../lib/host';

export interface Conversation {
  id: string;
  title: string;
  model: string;
  systemPrompt: string;
  createdAt: number;
  updatedAt: number;
  pinned: boolean;
  messageCount: number;
  replyCount: number;
}

/** A failed Claude call as stored with its message. */
export interface ErrorInfo {
  kind: string;
  message: string;
  detail: string | null;
  retryable: boolean;
}

/** One stored content block; its members depend on `type`. */
export type ContentBlock = { type?: Json; [member: string]: Json | undefined };

export interface ChatMessage {
  id: number;
  conversationId: string;
  role: 'user' | 'assistant' | string;
  content: ContentBlock[];
  model: string | null;
  stopReason: string | null;
  stopDetails: { category?: string | null; explanation?: string | null; [member: string]: Json | undefined } | null;
  usage: Record<string, Json> | null;
  complete: boolean;
  error: ErrorInfo | null;
  createdAt: number;
}

export interface Attachment {
  id: string;
  conversationId: string;
  kind: string;
  mediaType: string;
  name: string;
  size: number;
  createdAt: number;
}

export interface ConversationDetail {
  conversation: Conversation;
  messages: ChatMessage[];
  attachments: Attachment[];
}

export interface TurnResult {
  conversation: Conversation;
  userMessage: ChatMessage | null;
  assistantMessage: ChatMessage | null;
  error: ErrorInfo | null;
  costUsd: number | null;
}

/** One event of a running chat turn. */
export type ChatEvent =
  | { type: 'userMessage'; message: ChatMessage }
  | { type: 'started'; model: string | null }
  | { type: 'blockStart'; index: number; kind: string }
  | { type: 'text'; index: number; text: string }
  | { type: 'thinking'; index: number; text: string }
  | { type: 'fallback'; from: string | null; to: string | null }
  | { type: 'retrying'; attempt: number; delayMs: number; reason: string }
  | { type: 'message'; message: ChatMessage }
  | { type: 'toolStep'; id: string; name: string; title: string; detail: string; status: string; result: string | null }
  | {
      type: 'toolApproval';
      requestId: string;
      toolUseId: string;
      title: string;
      detail: string;
      preview: string | null;
      canAllowChat: boolean;
    }
  | { type: 'approvalDone'; requestId: string }
  | { type: 'pluginCall'; requestId: string; pluginId: string; tool: string; input: Json };

/** A tool call of a turn as its `toolStep` events left it. */
export interface ToolStep {
  name: string;
  title: string;
  detail: string;
  status: string;
  result: string | null;
}

/** The question of a `toolApproval` event, with the conversation it belongs to. */
export interface ToolApproval {
  requestId: string;
  toolUseId: string;
  title: string;
  detail: string;
  preview: string | null;
  canAllowChat: boolean;
  conversationId: string;
}

/** One block of the reply being streamed. */
export interface LiveBlock {
  index: number;
  kind: string;
  text: string;
}

/** The reply being streamed. */
export interface LiveReply {
  conversationId: string;
  model: string | null;
  /** Ordered by index. */
  blocks: LiveBlock[];
  retrying: { attempt: number; reason: string } | null;
  fallback: { from: string | null; to: string | null } | null;
  /** Unix milliseconds. */
  startedAt: number;
  phase: 'model' | 'acting';
}

/** Per-turn choices of the composer: unset members are null. */
export interface Overrides {
  model: string | null;
  effort: string | null;
}

export type ChatMode = 'chat' | 'computer';
