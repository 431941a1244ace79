// The Claude store `useClaude`, shared by the Claude window, the Claude
// settings page and the windows that open a conversation: the key's status,
// the models on offer, the conversations, the open one, and the reply being
// streamed with the turn it belongs to.
//
// A streamed reply arrives as many small events. They change a draft kept
// outside the signals, which is copied into `live` at most once per
// animation frame, so a reply of thousands of events repaints once a frame.

import { signal } from '@preact/signals';
import type { NotificationLevel } from '../../api/notifications';
import type { ComputerDecision } from '../../api/computer';
import { errorText } from '../../lib/bridge';
import type { Json } from '../../lib/host';
import { showNotification } from '../../shell/notifications';
import { defaultCommands, type ClaudeStatus, type ClaudeStoreCommands, type EventSink, type KeyStatus, type ModelInfo, type PluginToolAnswer } from './commands';
import { computerTexts, type ComputerEvent, type ComputerReport, type ComputerStep, type ComputerTask } from './computer';
import { regeneratePoint, sortConversations, texts } from './present';
import type {
  Attachment,
  ChatEvent,
  ChatMessage,
  ChatMode,
  Conversation,
  ConversationDetail,
  LiveBlock,
  LiveReply,
  Overrides,
  ToolApproval,
  ToolStep,
  TurnResult,
} from './types';

export { PLUGIN_OFF_TEXT } from './commands';
export type { ClaudeStatus, ClaudeStoreCommands, KeyStatus, ModelInfo, PluginToolAnswer } from './commands';

/** Schedules work for the next animation frame; answers a function that cancels it. */
export type FrameScheduler = (work: () => void) => () => void;

const animationFrame: FrameScheduler = (work) => {
  if (typeof requestAnimationFrame === 'function') {
    const id = requestAnimationFrame(() => work());
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(work, 16);
  return () => clearTimeout(id);
};

export interface ClaudeStoreOptions {
  commands?: Partial<ClaudeStoreCommands>;
  notify?: (title: string, body: string, level: NotificationLevel) => void;
  frame?: FrameScheduler;
  /** Unix milliseconds. */
  now?: () => number;
}

const NO_OVERRIDES: Overrides = { model: null, effort: null };

export class ClaudeStore {
  /** The last status read; null until the first one. */
  readonly status = signal<ClaudeStatus | null>(null);
  readonly models = signal<readonly ModelInfo[]>([]);
  readonly statusLoading = signal(false);
  readonly modelsLoading = signal(false);
  /** The error of the last models load, null after a good one. */
  readonly modelsError = signal<string | null>(null);
  readonly conversations = signal<readonly Conversation[]>([]);
  readonly activeId = signal<string | null>(null);
  readonly detail = signal<ConversationDetail | null>(null);
  /** Attachments added but not yet sent. */
  readonly pending = signal<readonly Attachment[]>([]);
  readonly uploading = signal(0);
  /** Attachment id to a data address of its image; null while it loads. */
  readonly previews = signal<Readonly<Record<string, string | null>>>({});
  /** The reply being streamed, as of the last frame. */
  readonly live = signal<LiveReply | null>(null);
  /** A turn started from this window runs. */
  readonly busy = signal(false);
  readonly overrides = signal<Overrides>(NO_OVERRIDES);
  readonly mode = signal<ChatMode>('chat');
  /** Raised each time another conversation opens (the composer takes the focus). */
  readonly opened = signal(0);
  /** Tool steps of the turns, by tool_use id. */
  readonly toolSteps = signal<Readonly<Record<string, ToolStep>>>({});
  /** The question waiting for the user's OK, with its conversation. */
  readonly toolApproval = signal<ToolApproval | null>(null);
  /** An answer to the question is on its way. */
  readonly answering = signal(false);
  /** What this desktop allows Computer mode, once checked; one report for the whole desktop. */
  readonly report = signal<ComputerReport | null>(null);
  readonly reportLoading = signal(false);
  /** The computer task started from this window, while it runs. */
  readonly task = signal<ComputerTask | null>(null);
  /** The running task's steps, by tool_use id. */
  readonly steps = signal<Readonly<Record<string, ComputerStep>>>({});
  /** Stored screenshots by shot id: a data address, null while it loads. */
  readonly shots = signal<Readonly<Record<string, string | null>>>({});
  /** An answer to the step waiting for the user's OK is on its way. */
  readonly deciding = signal(false);

  private readonly commands: ClaudeStoreCommands;
  private readonly notify: (title: string, body: string, level: NotificationLevel) => void;
  private readonly frame: FrameScheduler;
  private readonly now: () => number;
  /** The reply as the events left it, ahead of `live`. */
  private draft: LiveReply | null = null;
  private cancelFrame: (() => void) | null = null;
  /** Screenshots asked for, and those arrived but not yet in `shots`. */
  private readonly shotsAsked = new Set<string>();
  private readonly shotsArrived = new Map<string, string>();
  private cancelShotsFrame: (() => void) | null = null;
  /** The capability check running, if any. */
  private reportLoad: Promise<void> | null = null;

  constructor(options: ClaudeStoreOptions = {}) {
    this.commands = { ...defaultCommands, ...options.commands };
    this.notify = options.notify ?? showNotification;
    this.frame = options.frame ?? animationFrame;
    this.now = options.now ?? Date.now;
  }

  /** Reads the status again; rejects with the command's error, keeping the last one. */
  async refreshStatus(): Promise<ClaudeStatus> {
    this.statusLoading.value = true;
    try {
      const status = await this.commands.status();
      this.status.value = status;
      return status;
    } finally {
      this.statusLoading.value = false;
    }
  }

  /** Takes the key status a key command answered, before the next full refresh. */
  setKey(key: KeyStatus): void {
    const current = this.status.value;
    if (current) this.status.value = { ...current, key };
  }

  /** Loads the models list (fetched anew with `refresh`); rejects with the command's error, keeping the last list. */
  async loadModels(refresh: boolean): Promise<readonly ModelInfo[]> {
    this.modelsLoading.value = true;
    try {
      const models = await this.commands.models(refresh);
      this.models.value = models;
      this.modelsError.value = null;
      return models;
    } catch (failure) {
      this.modelsError.value = errorText(failure);
      throw failure;
    } finally {
      this.modelsLoading.value = false;
    }
  }

  /** The window's status read: a failure is a notification. */
  async loadStatus(): Promise<ClaudeStatus | null> {
    try {
      return await this.refreshStatus();
    } catch (failure) {
      this.fail(texts.statusFailed, failure);
      return null;
    }
  }

  async loadConversations(): Promise<void> {
    try {
      this.conversations.value = await this.commands.conversations();
    } catch (failure) {
      this.fail(texts.listFailed, failure);
    }
  }

  async lockKey(): Promise<void> {
    try {
      await this.commands.lockKey();
    } catch (failure) {
      this.fail(texts.lockFailed, failure);
    }
    await this.loadStatus();
  }

  /**
   * Loads a conversation and makes it the open one; the conversation opener
   * other windows call too. Pending attachments stay only when the same
   * conversation is opened again.
   */
  async open(id: string): Promise<void> {
    try {
      const detail = await this.commands.detail(id);
      if (this.activeId.value !== id) {
        this.pending.value = [];
        this.opened.value += 1;
      }
      this.activeId.value = id;
      this.detail.value = detail;
    } catch (failure) {
      this.fail(texts.openFailed, failure);
    }
  }

  /** Closes the open conversation, unless it has no messages yet. */
  newChat(): void {
    const detail = this.detail.value;
    if (detail && detail.messages.length === 0) return;
    this.activeId.value = null;
    this.detail.value = null;
    this.pending.value = [];
    this.opened.value += 1;
  }

  setModel(model: string): void {
    this.overrides.value = { model, effort: null };
  }

  setEffort(effort: string | null): void {
    this.overrides.value = { ...this.overrides.value, effort: effort === '' ? null : effort };
  }

  /** Switches between Chat and Computer mode; Computer mode needs the capability report. */
  setMode(mode: ChatMode): void {
    if (this.busy.value) return;
    this.mode.value = mode;
    if (mode === 'computer') void this.loadReport();
  }

  /**
   * Checks what this desktop allows, once (again with `force`). One check
   * runs at a time: a call during a check waits for that one.
   */
  loadReport(force = false): Promise<void> {
    if (this.reportLoad !== null) return this.reportLoad;
    if (this.report.value !== null && !force) return Promise.resolve();
    this.reportLoading.value = true;
    this.reportLoad = (async () => {
      try {
        this.report.value = await this.commands.report();
      } catch (failure) {
        this.fail(computerTexts.reportFailed, failure);
      } finally {
        this.reportLoading.value = false;
        this.reportLoad = null;
      }
    })();
    return this.reportLoad;
  }

  /** Answers the step waiting for the user's OK; a blank reason is none. */
  async decide(decision: ComputerDecision, reason: string | null = null): Promise<void> {
    const approval = this.task.value?.approval;
    if (!approval || this.deciding.value) return;
    const trimmed = reason?.trim() ?? '';
    this.deciding.value = true;
    try {
      await this.commands.decide(approval.requestId, decision, trimmed === '' ? null : trimmed);
    } catch (failure) {
      this.fail(computerTexts.answerFailed, failure);
    } finally {
      this.deciding.value = false;
    }
  }

  /**
   * Pauses the running task, or resumes a paused one. The core sends no
   * event for it, so the panel shows the new state at once.
   */
  async pauseTask(): Promise<void> {
    const task = this.task.value;
    if (!task) return;
    const paused = task.state !== 'paused';
    try {
      await this.commands.pause(paused);
    } catch (failure) {
      this.fail(computerTexts.pauseFailed, failure);
      return;
    }
    const current = this.task.value;
    if (current && current.conversationId === task.conversationId) {
      this.task.value = { ...current, state: paused ? 'paused' : 'running' };
    }
  }

  /**
   * Loads a stored screenshot of a conversation once. Pictures that arrive
   * together reach `shots` together, once a frame, so a stored task of
   * many steps draws its pictures in a few passes.
   */
  async loadShot(conversationId: string, shotId: string): Promise<void> {
    if (this.shotsAsked.has(shotId) || Object.prototype.hasOwnProperty.call(this.shots.value, shotId)) return;
    this.shotsAsked.add(shotId);
    try {
      const url = await this.commands.thumb(conversationId, shotId);
      this.shotsArrived.set(shotId, url);
      this.cancelShotsFrame ??= this.frame(() => {
        this.cancelShotsFrame = null;
        this.shots.value = { ...this.shots.value, ...Object.fromEntries(this.shotsArrived) };
        this.shotsArrived.clear();
      });
    } catch {
      // The row shows the step without its picture.
    }
  }

  /** Sends a message: nothing while a turn runs, or for blank text with nothing pending. */
  async send(text: string): Promise<void> {
    if (this.busy.value) return;
    if (text.trim() === '' && this.pending.value.length === 0) return;
    if (this.mode.value === 'computer') {
      await this.sendTask(text);
      return;
    }
    const conversationId = await this.ensureConversation();
    if (conversationId === null) return;
    const attachmentIds = this.pending.value.map((attachment) => attachment.id);
    this.pending.value = [];
    await this.runTurn(conversationId, (onEvent) =>
      this.commands.send(conversationId, text, attachmentIds, this.overrides.value, onEvent),
    );
  }

  /** Asks again for the last reply of the open conversation. */
  async regenerate(): Promise<void> {
    const detail = this.detail.value;
    const conversationId = this.activeId.value;
    if (!detail || conversationId === null || this.busy.value) return;
    const point = regeneratePoint(detail.messages);
    if (point < 0) return;
    this.detail.value = { ...detail, messages: detail.messages.slice(0, point + 1) };
    await this.runTurn(conversationId, (onEvent) =>
      this.commands.regenerate(conversationId, this.overrides.value, onEvent),
    );
  }

  /** Stops the running reply or computer task. */
  async stop(): Promise<void> {
    const conversationId = this.task.value?.conversationId ?? this.draft?.conversationId ?? null;
    if (conversationId === null) return;
    try {
      await this.commands.cancel(conversationId);
    } catch {
      // The turn's own end says what happened.
    }
  }

  /** Replaces a message of the open conversation and everything after it with a new text. */
  async editAndResend(messageId: number, text: string): Promise<void> {
    const detail = this.detail.value;
    const conversationId = this.activeId.value;
    if (!detail || conversationId === null || this.busy.value || text.trim() === '') return;
    const at = detail.messages.findIndex((message) => message.id === messageId);
    if (at < 0) return;
    const ids = new Set(
      detail.messages[at]!.content.filter((block) => block.type === 'quibos_attachment').map((block) => block.id),
    );
    const attachments = detail.attachments.filter((attachment) => ids.has(attachment.id));
    try {
      await this.commands.truncate(conversationId, messageId);
    } catch (failure) {
      this.fail(texts.editFailed, failure);
      return;
    }
    const current = this.detail.value;
    if (current && this.activeId.value === conversationId) {
      this.detail.value = { ...current, messages: current.messages.filter((message) => message.id < messageId) };
    }
    this.pending.value = attachments;
    await this.send(text);
  }

  /** Attaches files picked, pasted or dropped in the page to the open conversation (one is made when none is open). */
  async addFiles(files: readonly File[]): Promise<void> {
    if (files.length === 0) return;
    const conversationId = await this.ensureConversation(texts.attachFailed);
    if (conversationId === null) return;
    await Promise.all(
      files.map(async (file) => {
        this.uploading.value += 1;
        try {
          const prepared = await this.commands.prepareFile(file);
          const added = await this.commands.addAttachment(conversationId, prepared.name, prepared.mediaType, prepared.data);
          if (prepared.preview !== null) this.previews.value = { ...this.previews.value, [added.id]: prepared.preview };
          this.addPending(conversationId, added);
        } catch (failure) {
          this.fail(texts.attachOneFailed(file.name), failure);
        } finally {
          this.uploading.value -= 1;
        }
      }),
    );
  }

  /** Attaches host files by path; with `fresh`, to a new chat. */
  async addPaths(paths: readonly string[], fresh: boolean): Promise<void> {
    if (paths.length === 0) return;
    if (fresh) this.newChat();
    const conversationId = await this.ensureConversation(texts.attachFailed);
    if (conversationId === null) return;
    for (const path of paths) {
      this.uploading.value += 1;
      try {
        this.addPending(conversationId, await this.commands.addAttachmentPath(conversationId, path));
      } catch (failure) {
        this.fail(texts.attachOneFailed(path.slice(path.lastIndexOf('/') + 1)), failure);
      } finally {
        this.uploading.value -= 1;
      }
    }
  }

  removePending(id: string): void {
    this.pending.value = this.pending.value.filter((attachment) => attachment.id !== id);
  }

  /** Loads an image attachment's preview once. */
  async loadPreview(id: string): Promise<void> {
    if (Object.prototype.hasOwnProperty.call(this.previews.value, id)) return;
    this.previews.value = { ...this.previews.value, [id]: null };
    try {
      const url = await this.commands.preview(id);
      if (url !== null) this.previews.value = { ...this.previews.value, [id]: url };
    } catch {
      // The tile shows the file without its picture.
    }
  }

  private addPending(conversationId: string, attachment: Attachment): void {
    if (this.activeId.value !== conversationId) return;
    this.pending.value = [...this.pending.value, attachment];
    const detail = this.detail.value;
    if (detail && detail.conversation.id === conversationId) {
      this.detail.value = { ...detail, attachments: [...detail.attachments, attachment] };
    }
  }

  /** Renames a conversation to a trimmed, non-empty title. */
  async rename(id: string, title: string): Promise<void> {
    const trimmed = title.trim();
    if (trimmed === '') return;
    try {
      await this.commands.update(id, trimmed, null);
      this.patchConversation(id, { title: trimmed });
    } catch (failure) {
      this.fail(texts.renameFailed, failure);
    }
  }

  async togglePin(id: string): Promise<void> {
    const conversation = this.conversations.value.find((candidate) => candidate.id === id) ?? this.detail.value?.conversation;
    if (!conversation || conversation.id !== id) return;
    try {
      await this.commands.update(id, null, !conversation.pinned);
      this.patchConversation(id, { pinned: !conversation.pinned });
    } catch (failure) {
      this.fail(texts.pinFailed, failure);
      return;
    }
    await this.loadConversations();
  }

  /** Writes the conversation as Markdown into My files and says where. */
  async exportConversation(id: string): Promise<void> {
    try {
      const path = await this.commands.exportConversation(id);
      this.notify(texts.exported, path, 'success');
    } catch (failure) {
      this.fail(texts.exportFailed, failure);
    }
  }

  async remove(id: string): Promise<void> {
    try {
      await this.commands.remove(id);
    } catch (failure) {
      this.fail(texts.deleteFailed, failure);
      return;
    }
    this.conversations.value = this.conversations.value.filter((conversation) => conversation.id !== id);
    if (this.activeId.value === id) {
      this.activeId.value = null;
      this.detail.value = null;
      this.pending.value = [];
    }
  }

  /**
   * Opens a citation or a source: an https:// address, case aside, goes to
   * the host's browser with its scheme in lower case (the opener's own
   * check is exact).
   */
  async openSource(url: string): Promise<void> {
    await this.openLink(/^https:\/\//i.test(url) ? `https://${url.slice('https://'.length)}` : url);
  }

  /** Answers the waiting question; one the core no longer waits for is cleared at once. */
  async answerTool(value: Json): Promise<void> {
    const approval = this.toolApproval.value;
    if (!approval || this.answering.value) return;
    this.answering.value = true;
    try {
      const pending = await this.commands.answerTool(approval.requestId, value);
      if (!pending && this.toolApproval.value?.requestId === approval.requestId) this.toolApproval.value = null;
    } catch (failure) {
      this.fail(texts.answerFailed, failure);
    } finally {
      this.answering.value = false;
    }
  }

  /** Opens a link of Claude's text in the host's browser, when it is an https:// one. */
  async openLink(url: string): Promise<void> {
    if (!url.startsWith('https://')) {
      this.notify(texts.linkRefused, texts.linkRefusedBody, 'warning');
      return;
    }
    try {
      await this.commands.openExternal(url);
    } catch (failure) {
      this.fail(texts.linkFailed, failure);
    }
  }

  /** The store's clock, in unix milliseconds. */
  clock(): number {
    return this.now();
  }

  /** Tells the user of a failure the window met. */
  notifyUser(title: string, body: string, level: NotificationLevel = 'error'): void {
    this.notify(title, body, level);
  }

  private fail(title: string, failure: unknown): void {
    this.notify(title, errorText(failure), 'error');
  }

  private patchConversation(id: string, change: Partial<Conversation>): void {
    this.conversations.value = this.conversations.value.map((conversation) =>
      conversation.id === id ? { ...conversation, ...change } : conversation,
    );
    const detail = this.detail.value;
    if (detail && detail.conversation.id === id) {
      this.detail.value = { ...detail, conversation: { ...detail.conversation, ...change } };
    }
  }

  /** The open conversation's id, after creating one when none is open; null when that failed. */
  private async ensureConversation(failureTitle: string = texts.startFailed): Promise<string | null> {
    const open = this.activeId.value;
    if (open !== null) return open;
    try {
      const conversation = await this.commands.create();
      this.activeId.value = conversation.id;
      this.detail.value = { conversation, messages: [], attachments: [] };
      this.conversations.value = [conversation, ...this.conversations.value.filter((c) => c.id !== conversation.id)];
      this.opened.value += 1;
      return conversation.id;
    } catch (failure) {
      this.fail(failureTitle, failure);
      return null;
    }
  }

  private async runTurn(conversationId: string, call: (onEvent: EventSink) => Promise<TurnResult>): Promise<void> {
    this.draft = {
      conversationId,
      model: null,
      blocks: [],
      retrying: null,
      fallback: null,
      startedAt: this.now(),
      phase: 'model',
    };
    this.busy.value = true;
    this.publish();
    try {
      const result = await call((event) => this.onEvent(conversationId, event));
      const detail = this.detail.value;
      if (detail && this.activeId.value === conversationId) {
        const reply = result.assistantMessage;
        const shown = reply === null || detail.messages.some((message) => message.id === reply.id);
        this.detail.value = {
          ...detail,
          conversation: result.conversation,
          messages: shown ? detail.messages : [...detail.messages, reply],
        };
      }
      const others = this.conversations.value.filter((conversation) => conversation.id !== conversationId);
      this.conversations.value = sortConversations([result.conversation, ...others]);
      if (result.error && this.activeId.value !== conversationId) {
        this.notify(texts.replyFailed, result.error.message, 'error');
      }
    } catch (failure) {
      this.fail(texts.sendFailed, failure);
      if (this.activeId.value === conversationId) await this.reload(conversationId);
    } finally {
      this.cancelFrame?.();
      this.cancelFrame = null;
      this.draft = null;
      this.live.value = null;
      this.busy.value = false;
      const steps = Object.entries(this.toolSteps.value).filter(([, step]) => step.status !== 'waiting' && step.status !== 'running');
      this.toolSteps.value = Object.fromEntries(steps);
      if (this.toolApproval.value?.conversationId === conversationId) this.toolApproval.value = null;
    }
  }

  /** Computer mode's send: attachments are refused; a task needs a desktop that allows it. */
  private async sendTask(text: string): Promise<void> {
    if (this.pending.value.length > 0) {
      this.notify(computerTexts.attachmentsRefused, computerTexts.attachmentsRefusedBody, 'warning');
      return;
    }
    if (text.trim() === '' || this.report.value?.supported !== true) return;
    const conversationId = await this.ensureConversation();
    if (conversationId === null) return;
    await this.runTask(conversationId, text);
  }

  private async runTask(conversationId: string, text: string): Promise<void> {
    // The reply being streamed shows once Claude starts answering.
    this.draft = { conversationId, model: null, blocks: [], retrying: null, fallback: null, startedAt: this.now(), phase: 'acting' };
    this.task.value = { conversationId, state: 'starting', step: 0, note: null, approval: null };
    this.busy.value = true;
    this.publish();
    try {
      const result = await this.commands.runTask(conversationId, text, this.overrides.value, (event) =>
        this.onComputerEvent(conversationId, event),
      );
      const detail = this.detail.value;
      if (detail && this.activeId.value === conversationId) this.detail.value = { ...detail, conversation: result.conversation };
      const others = this.conversations.value.filter((conversation) => conversation.id !== conversationId);
      this.conversations.value = sortConversations([result.conversation, ...others]);
      const note = this.task.value?.note ?? null;
      if (result.error) this.notify(computerTexts.taskFailed, result.error.message, 'error');
      else if (!result.stopped && note !== null && note !== '') this.notify(computerTexts.taskPaused, note, 'warning');
    } catch (failure) {
      this.fail(computerTexts.startFailed, failure);
    } finally {
      this.cancelFrame?.();
      this.cancelFrame = null;
      this.draft = null;
      this.live.value = null;
      this.task.value = null;
      this.busy.value = false;
      const finished = Object.entries(this.steps.value).filter(([, step]) => step.status !== 'waiting' && step.status !== 'running');
      this.steps.value = Object.fromEntries(finished);
    }
    if (this.activeId.value === conversationId) await this.reload(conversationId);
  }

  private onComputerEvent(conversationId: string, event: ComputerEvent): void {
    const task = this.task.value;
    switch (event.type) {
      case 'chat':
        this.onEvent(conversationId, event.event);
        return;
      case 'message':
        this.onEvent(conversationId, { type: 'message', message: event.message });
        return;
      case 'step': {
        const { id, tool, summary, category, status, detail, thumb } = event;
        this.steps.value = { ...this.steps.value, [id]: { id, tool, summary, category, status, detail, thumb } };
        return;
      }
      case 'state':
        if (task) this.task.value = { ...task, state: event.state, step: event.step, note: event.note };
        return;
      case 'approval':
        if (task) this.task.value = { ...task, approval: event.approval };
        return;
      case 'approvalDone':
        if (task?.approval?.requestId === event.requestId) this.task.value = { ...task, approval: null };
        return;
      default:
        return;
    }
  }

  /** Shows the open conversation as stored. */
  private async reload(id: string): Promise<void> {
    try {
      const detail = await this.commands.detail(id);
      if (this.activeId.value === id) this.detail.value = detail;
    } catch (failure) {
      this.fail(texts.openFailed, failure);
    }
  }

  private onEvent(conversationId: string, event: ChatEvent): void {
    const draft = this.draft;
    switch (event.type) {
      case 'userMessage':
      case 'message':
        this.appendMessage(event.message);
        if (event.type === 'message' && event.message.role === 'assistant' && draft?.conversationId === conversationId) {
          draft.blocks = [];
          draft.retrying = null;
          draft.fallback = null;
          draft.phase = 'acting';
          this.schedule();
        }
        return;
      case 'started':
        if (!draft) return;
        draft.model = event.model;
        draft.retrying = null;
        draft.phase = 'model';
        break;
      case 'blockStart':
        if (!draft) return;
        this.block(draft, event.index, event.kind);
        break;
      case 'text':
      case 'thinking': {
        if (!draft) return;
        const block = this.block(draft, event.index, event.type);
        block.text += event.text;
        break;
      }
      case 'fallback':
        if (!draft) return;
        draft.fallback = { from: event.from, to: event.to };
        break;
      case 'retrying':
        if (!draft) return;
        draft.retrying = { attempt: event.attempt, reason: event.reason };
        break;
      case 'toolStep': {
        const { id, name, title, detail, status, result } = event;
        this.toolSteps.value = { ...this.toolSteps.value, [id]: { name, title, detail, status, result } };
        return;
      }
      case 'toolApproval': {
        const { requestId, toolUseId, title, detail, preview, canAllowChat } = event;
        const owner = draft?.conversationId ?? this.activeId.value ?? conversationId;
        this.toolApproval.value = { requestId, toolUseId, title, detail, preview, canAllowChat, conversationId: owner };
        if (this.activeId.value !== owner) this.notify(texts.waitingForOk, event.title, 'warning');
        return;
      }
      case 'approvalDone':
        if (this.toolApproval.value?.requestId === event.requestId) this.toolApproval.value = null;
        return;
      case 'pluginCall':
        void this.runPlugin(event.requestId, event.pluginId, event.tool, event.input);
        return;
      default:
        return;
    }
    this.schedule();
  }

  /** Runs a plugin tool Claude called and sends its answer; a runner that throws answers its error. */
  private async runPlugin(requestId: string, pluginId: string, tool: string, input: Json): Promise<void> {
    let answer: PluginToolAnswer;
    try {
      answer = await this.commands.runPluginTool(pluginId, tool, input);
    } catch (failure) {
      answer = { ok: false, error: errorText(failure) };
    }
    try {
      await this.commands.answerTool(requestId, answer as unknown as Json);
    } catch {
      // The turn goes on without it: the core's own wait ends it.
    }
  }

  /** The draft's block of that index, added in index order when it is missing. */
  private block(draft: LiveReply, index: number, kind: string): LiveBlock {
    let at = draft.blocks.length;
    while (at > 0 && draft.blocks[at - 1]!.index > index) at -= 1;
    const existing = draft.blocks[at - 1];
    if (existing && existing.index === index) return existing;
    const block: LiveBlock = { index, kind, text: '' };
    draft.blocks.splice(at, 0, block);
    return block;
  }

  private appendMessage(message: ChatMessage): void {
    const detail = this.detail.value;
    if (!detail || detail.conversation.id !== message.conversationId || this.activeId.value !== message.conversationId) return;
    if (detail.messages.some((shown) => shown.id === message.id)) return;
    this.detail.value = { ...detail, messages: [...detail.messages, message] };
  }

  private schedule(): void {
    if (this.cancelFrame) return;
    this.cancelFrame = this.frame(() => {
      this.cancelFrame = null;
      this.publish();
    });
  }

  /** Copies the draft into `live`. */
  private publish(): void {
    const draft = this.draft;
    this.live.value = draft ? { ...draft, blocks: draft.blocks.map((block) => ({ ...block })) } : null;
  }
}

export const claudeStore = new ClaudeStore();

/** The Claude store of the page. */
export function useClaude(): ClaudeStore {
  return claudeStore;
}

/** Opens a conversation in the Claude store: for the windows that open the Claude window on one. */
export function openConversation(id: string): Promise<void> {
  return claudeStore.open(id);
}
