// Conversations with Claude: the stored conversations and their
// attachments, the chat turns, and the usage they add up to.

import { callCommand, callWithEvents } from '../lib/bridge';
import type { EventHandler, Json } from '../lib/host';

/** Per-turn choices of `chat_send`, `chat_regenerate` and `computer_run`. */
export interface TurnOverrides {
  model?: string | null;
  effort?: string | null;
}

export const chatCommands = {
  conversationsList: <T = unknown>() => callCommand<T>('conversations_list'),
  conversationNew: <T = unknown>() => callCommand<T>('conversation_new'),
  conversationDetail: <T = unknown>(id: string) => callCommand<T>('conversation_detail', { id }),
  conversationUpdate: <T = unknown>(id: string, title: string | null, pinned: boolean | null) =>
    callCommand<T>('conversation_update', { id, title, pinned }),
  conversationDelete: (id: string) => callCommand('conversation_delete', { id }),
  conversationTruncate: (id: string, fromMessageId: number) =>
    callCommand('conversation_truncate', { id, fromMessageId }),
  conversationExport: <T = unknown>(id: string) => callCommand<T>('conversation_export', { id }),
  attachmentAdd: <T = unknown>(conversationId: string, name: string, mediaType: string, data: string) =>
    callCommand<T>('attachment_add', { conversationId, name, mediaType, data }),
  attachmentAddPath: <T = unknown>(conversationId: string, path: string) =>
    callCommand<T>('attachment_add_path', { conversationId, path }),
  attachmentPreview: <T = unknown>(id: string) => callCommand<T>('attachment_preview', { id }),
  chatSend: <T = unknown, E = unknown>(
    conversationId: string,
    text: string,
    attachmentIds: string[],
    overrides: TurnOverrides,
    onEvent: EventHandler<E>,
  ) => callWithEvents<T, E>('chat_send', { conversationId, text, attachmentIds, overrides }, onEvent),
  chatRegenerate: <T = unknown, E = unknown>(conversationId: string, overrides: TurnOverrides, onEvent: EventHandler<E>) =>
    callWithEvents<T, E>('chat_regenerate', { conversationId, overrides }, onEvent),
  chatCancel: (conversationId: string) => callCommand<boolean>('chat_cancel', { conversationId }),
  chatToolAnswer: (requestId: string, value: Json) => callCommand<boolean>('chat_tool_answer', { requestId, value }),
  usageSummary: <T = unknown>() => callCommand<T>('usage_summary'),
  usageClear: () => callCommand('usage_clear'),
};
