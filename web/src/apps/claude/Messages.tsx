// The open conversation: its header with the context in use and the chat
// menu, the stored messages, the reply being streamed, and the empty state
// with its suggestions. Everything but Claude's Markdown goes in as text.

import { Fragment } from 'preact';
import { signal, useComputed } from '@preact/signals';
import { Check, ChevronRight, Copy, FileText, FolderOpen, Globe, Monitor, MoreHorizontal, Pencil, Puzzle, RotateCcw, Save, Search, Sparkles, Wrench } from 'lucide-preact';
import { pluginStore } from '../../shell/plugins';
import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../lib/bridge';
import { formatBytes } from '../../lib/format';
import { classes, Modal } from '../../lib/controls';
import { Markdown } from './Markdown';
import { splitBlocks } from './markdown';
import {
  FALLBACK_MODEL,
  SUGGESTIONS,
  closingLine,
  contextInUse,
  contextLabel,
  isShownUserMessage,
  messageText,
  modelName,
  replyDetails,
  texts,
  usedComputer,
} from './present';
import { COMPUTER_SUGGESTIONS, computerRow, computerTexts } from './computer';
import { STATUS_LABELS, citations, toolRow, webRow } from './rows';
import type { ClaudeStore, ModelInfo } from './store';
import type { ChatMessage, ContentBlock, LiveReply } from './types';

/** The window event through which a suggestion puts its prompt into the composer. */
export const COMPOSE_EVENT = 'quibos:compose';
/** How long a message's copy button shows its check mark. */
export const COPIED_MS = 1300;
/** How close to the bottom the list must be to follow new content. */
export const FOLLOW_PX = 80;

/** The model the composer and the empty state show. */
export function shownModel(store: ClaudeStore): string {
  return (
    store.overrides.value.model ??
    store.detail.value?.conversation.model ??
    store.status.value?.defaultModel ??
    FALLBACK_MODEL
  );
}

export function Header({ store }: { store: ClaudeStore }) {
  const [menu, setMenu] = useState(false);
  const detail = store.detail.value;
  if (!detail) return null;
  const { conversation, messages } = detail;
  const used = contextInUse(messages);
  const limit = store.models.value.find((model) => model.id === conversation.model)?.maxInputTokens ?? null;
  return (
    <header class="cl-head">
      <h2 class="cl-head__title">{conversation.title}</h2>
      {used > 0 && (
        <span class="cl-context" title={contextLabel(used, limit)}>
          <span class="cl-context__label">{contextLabel(used, limit)}</span>
          {limit ? (
            <span class="cl-context__bar">
              <span style={{ width: `${Math.min(100, (used / limit) * 100)}%` }} />
            </span>
          ) : null}
        </span>
      )}
      <div class="cl-menu">
        <button
          type="button"
          class="cl-icon"
          aria-label={texts.chatMenu}
          aria-haspopup="menu"
          aria-expanded={menu}
          onClick={() => setMenu(!menu)}
        >
          <MoreHorizontal size={15} aria-hidden="true" />
        </button>
        {menu && (
          <div class="cl-menu__list" role="menu" onClick={() => setMenu(false)}>
            <button type="button" role="menuitem" onClick={() => void store.togglePin(conversation.id)}>
              {conversation.pinned ? texts.unpin : texts.pin}
            </button>
            <button type="button" role="menuitem" onClick={() => void store.exportConversation(conversation.id)}>
              {texts.exportMarkdown}
            </button>
            <button type="button" role="menuitem" class="cl-menu__danger" onClick={() => void store.remove(conversation.id)}>
              {texts.deleteChat}
            </button>
          </div>
        )}
      </div>
    </header>
  );
}

function CopyButton({ text, store }: { text: string; store: ClaudeStore }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      if (!navigator.clipboard) throw new Error(texts.noClipboard);
      await navigator.clipboard.writeText(text);
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch (failure) {
      store.notifyUser(texts.copyFailed, errorText(failure));
    }
  };
  return (
    <button type="button" class="cl-icon" aria-label={texts.copy} title={texts.copy} onClick={() => void copy()}>
      {copied ? <Check size={13} aria-hidden="true" /> : <Copy size={13} aria-hidden="true" />}
    </button>
  );
}

function AttachmentTile({ id, store }: { id: string; store: ClaudeStore }) {
  const attachment = store.detail.value?.attachments.find((candidate) => candidate.id === id);
  const image = attachment?.kind === 'image';
  useEffect(() => {
    if (image) void store.loadPreview(id);
  }, [id, image, store]);
  if (!attachment) return <span class="cl-tile cl-tile--missing">{texts.missingAttachment}</span>;
  const preview = store.previews.value[id];
  if (image && preview) return <img class="cl-tile cl-tile--image" src={preview} alt={attachment.name} />;
  return (
    <span class="cl-tile">
      <FileText size={13} aria-hidden="true" />
      <span>{attachment.name}</span>
      <small>
        {attachment.kind} · {formatBytes(attachment.size)}
      </small>
    </span>
  );
}

function UserMessage({ message, store, busy }: { message: ChatMessage; store: ClaudeStore; busy: boolean }) {
  const [editing, setEditing] = useState<string | null>(null);
  const text = messageText(message);
  if (editing !== null) {
    return (
      <article class="cl-msg cl-msg--user cl-msg--editing">
        <textarea class="cl-edit" aria-label={texts.edit} value={editing} onInput={(event) => setEditing(event.currentTarget.value)} />
        <p class="cl-edit__note">{texts.editNote}</p>
        <div class="cl-edit__actions">
          <button type="button" class="q-button q-button--subtle" onClick={() => setEditing(null)}>
            {texts.cancel}
          </button>
          <button
            type="button"
            class="q-button q-button--primary"
            disabled={busy || editing.trim() === ''}
            onClick={() => {
              const next = editing;
              setEditing(null);
              void store.editAndResend(message.id, next);
            }}
          >
            {texts.send}
          </button>
        </div>
      </article>
    );
  }
  const attached = message.content.filter((block) => block.type === 'quibos_attachment' && typeof block.id === 'string');
  return (
    <article class="cl-msg cl-msg--user" data-message={message.id}>
      {attached.length > 0 && (
        <div class="cl-attached">
          {attached.map((block) => (
            <AttachmentTile key={String(block.id)} id={String(block.id)} store={store} />
          ))}
        </div>
      )}
      {text !== '' && <div class="cl-bubble">{text}</div>}
      <div class="cl-msg__hover">
        <CopyButton text={text} store={store} />
        {!busy && (
          <button type="button" class="cl-icon" aria-label={texts.edit} title={texts.edit} onClick={() => setEditing(text)}>
            <Pencil size={13} aria-hidden="true" />
          </button>
        )}
      </div>
    </article>
  );
}

function Thought({ text, label = texts.thoughtProcess }: { text: string; label?: string }) {
  const [open, setOpen] = useState(false);
  return (
    <div class="cl-thought">
      <button type="button" class="cl-thought__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <ChevronRight size={12} aria-hidden="true" class={classes(open && 'cl-rotated')} />
        {label}
      </button>
      {open && <div class="cl-thought__text">{text}</div>}
    </div>
  );
}

type Piece = { kind: 'text'; text: string; blocks: ContentBlock[] } | { kind: 'block'; block: ContentBlock };

/** The pieces of a reply's content: consecutive text blocks joined, with their citations. */
function pieces(content: readonly ContentBlock[]): Piece[] {
  const out: Piece[] = [];
  for (const block of content) {
    if (typeof block !== 'object' || block === null) continue;
    if (block.type === 'text') {
      const text = typeof block.text === 'string' ? block.text : '';
      const last = out[out.length - 1];
      if (last && last.kind === 'text') {
        last.text += text;
        last.blocks.push(block);
      } else out.push({ kind: 'text', text, blocks: [block] });
    } else {
      out.push({ kind: 'block', block });
    }
  }
  return out;
}

const TOOL_ICONS: Record<string, typeof FileText> = {
  read_my_file: FileText,
  list_my_files: FolderOpen,
  search_my_files: Search,
  save_to_my_files: Save,
};

function ToolRowView({ block, store }: { block: ContentBlock; store: ClaudeStore }) {
  const [open, setOpen] = useState(false);
  const messages = store.detail.value?.messages ?? [];
  const row = toolRow(block, messages, store.toolSteps.value, pluginStore.plugins.value);
  const name = typeof block.name === 'string' ? block.name : '';
  const Icon = TOOL_ICONS[name] ?? (name.includes('__') ? Puzzle : Wrench);
  const shown = row.result !== null && row.result !== '';
  return (
    <div class={classes('cl-tool', `cl-tool--${row.status}`)} data-tool={typeof block.id === 'string' ? block.id : ''}>
      <div class="cl-tool__line">
        <Icon size={13} aria-hidden="true" class={classes(row.status === 'running' && 'cl-mark--pulse')} />
        <span class="cl-tool__title">{row.title}</span>
        {row.detail !== '' && <span class="cl-tool__detail">{row.detail}</span>}
        <span class="cl-tool__status">{STATUS_LABELS[row.status]}</span>
        {row.status === 'done' && shown && (
          <button type="button" class="cl-tool__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
            Result
          </button>
        )}
      </div>
      {shown && (row.status === 'failed' || row.status === 'denied' || (row.status === 'done' && open)) && (
        <pre class="cl-tool__result">{row.result}</pre>
      )}
    </div>
  );
}

/** The picture of a step shown large, over the whole window; null when none is. */
const enlarged = signal<string | null>(null);

/** The large view of a step's picture; a press on it or Escape closes it. */
export function ShotViewer() {
  const src = enlarged.value;
  if (src === null) return null;
  const close = () => (enlarged.value = null);
  return (
    <Modal title={computerTexts.whatClaudeSaw} onClose={close} width={1100}>
      <button type="button" class="cl-shot-large" onClick={close}>
        <img src={src} alt={computerTexts.whatClaudeSaw} />
      </button>
    </Modal>
  );
}

/** A step's picture, small; a click shows it large. The frame stays the same while it loads. */
function Picture({ src }: { src: string | null }) {
  return (
    <button
      type="button"
      class={classes('cl-shot', src === null && 'cl-shot--loading')}
      aria-label={computerTexts.whatClaudeSaw}
      disabled={src === null}
      onClick={() => (enlarged.value = src)}
    >
      {src !== null && <img src={src} alt={computerTexts.whatClaudeSaw} />}
    </button>
  );
}

/** A stored screenshot: only it draws again when its picture arrives, not its row. */
function StoredShot({ store, id }: { store: ClaudeStore; id: string }) {
  const src = useComputed(() => store.shots.value[id] ?? null);
  return <Picture src={src.value} />;
}

function ComputerRowView({ block, message, store }: { block: ContentBlock; message: ChatMessage; store: ClaudeStore }) {
  const [open, setOpen] = useState(false);
  const messages = store.detail.value?.messages ?? [];
  const row = computerRow(block, message, messages, store.steps.value);
  const shotKey = row.shotIds.join(' ');
  useEffect(() => {
    for (const id of row.shotIds) void store.loadShot(message.conversationId, id);
    // The ids, joined, are the row's whole dependency.
  }, [shotKey, message.conversationId, store]);
  const shown = row.result !== null;
  return (
    <div class={classes('cl-tool', 'cl-step', `cl-tool--${row.status}`)} data-step={row.id}>
      <div class="cl-tool__line">
        <Monitor size={13} aria-hidden="true" class={classes(row.status === 'running' && 'cl-mark--pulse')} />
        <span class="cl-tool__title">{row.label}</span>
        <span class="cl-tool__status">{STATUS_LABELS[row.status]}</span>
        {row.status === 'done' && shown && (
          <button type="button" class="cl-tool__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
            {computerTexts.result}
          </button>
        )}
      </div>
      {row.command !== null && <pre class="cl-tool__command">{row.command}</pre>}
      {shown && (row.status === 'failed' || row.status === 'denied' || (row.status === 'done' && open)) && (
        <pre class="cl-tool__result">{row.result}</pre>
      )}
      {(row.shotIds.length > 0 || row.thumb !== null) && (
        <div class="cl-shots" title={computerTexts.whatClaudeSaw}>
          {row.shotIds.map((id) => (
            <StoredShot key={id} store={store} id={id} />
          ))}
          {row.thumb !== null && <Picture src={row.thumb} />}
        </div>
      )}
    </div>
  );
}

function WebRowView({ block, store }: { block: ContentBlock; store: ClaudeStore }) {
  const [open, setOpen] = useState(false);
  const row = webRow(block, store.detail.value?.messages ?? []);
  const count = row.sources.length;
  return (
    <div class="cl-tool cl-web">
      <div class="cl-tool__line">
        <Globe size={13} aria-hidden="true" />
        <span class="cl-tool__title">{row.label}</span>
        {count > 0 ? (
          <button type="button" class="cl-tool__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
            {count === 1 ? '1 source' : `${count} sources`}
          </button>
        ) : (
          row.outcome !== null && <span class="cl-tool__status">{row.outcome}</span>
        )}
      </div>
      {open && (
        <ul class="cl-sources">
          {row.sources.map((source) => (
            <li key={source.url}>
              <button type="button" class="cl-source" onClick={() => void store.openSource(source.url)}>
                {source.title}
              </button>
              {source.age !== null && <span class="cl-source__age">{source.age}</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Citations({ blocks, store }: { blocks: readonly ContentBlock[]; store: ClaudeStore }) {
  const cited = citations(blocks);
  if (cited.length === 0) return null;
  return (
    <div class="cl-citations">
      {cited.map((citation, index) => (
        <button type="button" class="cl-chip" key={citation.url} title={citation.tooltip} onClick={() => void store.openSource(citation.url)}>
          <span class="cl-chip__n">{index + 1}</span>
          {citation.label}
        </button>
      ))}
    </div>
  );
}

function fallbackNotice(content: readonly ContentBlock[], models: readonly ModelInfo[]): string | null {
  const block = content.find((candidate) => typeof candidate === 'object' && candidate !== null && candidate.type === 'fallback');
  if (!block) return null;
  const model = (member: unknown) =>
    typeof member === 'object' && member !== null && typeof (member as { model?: unknown }).model === 'string'
      ? ((member as { model: string }).model as string)
      : null;
  return texts.fallback(modelName(model(block.from), models), modelName(model(block.to), models));
}

interface AssistantProps {
  message: ChatMessage;
  store: ClaudeStore;
  models: readonly ModelInfo[];
  /** The last reply, when it may be asked for again. */
  canRetry: boolean;
}

function AssistantMessageView({ message, store, models, canRetry }: AssistantProps) {
  const notice = fallbackNotice(message.content, models);
  const closing = closingLine(message);
  const onLink = (url: string) => void store.openLink(url);
  const onCopyFailed = (title: string, body: string) => store.notifyUser(title, body);
  return (
    <article class="cl-msg cl-msg--assistant" data-message={message.id}>
      {notice !== null && <p class="cl-note">{notice}</p>}
      {pieces(message.content).map((piece, index) => {
        if (piece.kind === 'text') {
          return (
            <Fragment key={index}>
              <Markdown text={piece.text} onLink={onLink} onCopyFailed={onCopyFailed} />
              <Citations blocks={piece.blocks} store={store} />
            </Fragment>
          );
        }
        const { block } = piece;
        if (block.type === 'thinking') return <Thought key={index} text={typeof block.thinking === 'string' ? block.thinking : ''} />;
        if (block.type === 'compaction') return <p key={index} class="cl-note cl-note--center">{texts.compaction}</p>;
        if (block.type === 'tool_use') {
          return block.toolset_name === undefined || block.toolset_name === null ? (
            <ToolRowView key={index} block={block} store={store} />
          ) : (
            <ComputerRowView key={index} block={block} message={message} store={store} />
          );
        }
        if (block.type === 'server_tool_use') return <WebRowView key={index} block={block} store={store} />;
        return null;
      })}
      {closing !== null && <p class="cl-closing">{closing}</p>}
      {message.error && (
        <div class="cl-error" role="alert">
          <p class="cl-error__message">{message.error.message}</p>
          {message.error.detail && <p class="cl-error__detail">{message.error.detail}</p>}
          {canRetry && (
            <button type="button" class="q-button q-button--subtle" onClick={() => void store.regenerate()}>
              <RotateCcw size={13} aria-hidden="true" /> {texts.tryAgain}
            </button>
          )}
        </div>
      )}
      <div class="cl-msg__hover cl-msg__hover--meta">
        <CopyButton text={messageText(message)} store={store} />
        {canRetry && (
          <button type="button" class="cl-icon" aria-label={texts.regenerate} title={texts.regenerate} onClick={() => void store.regenerate()}>
            <RotateCcw size={13} aria-hidden="true" />
          </button>
        )}
        <span class="cl-meta">{replyDetails(message, models)}</span>
      </div>
    </article>
  );
}

const AssistantMessage = memo(AssistantMessageView);

export function LiveView({ live, models, store }: { live: LiveReply; models: readonly ModelInfo[]; store: ClaudeStore }) {
  const hasText = live.blocks.some((block) => block.kind === 'text' && block.text !== '');
  const name = modelName(live.model, models);
  const out: preact.JSX.Element[] = [];
  let run = '';
  const flush = (key: string, last: boolean) => {
    if (run === '' && !last) return;
    // Piece by piece, so that only the growing end renders again.
    out.push(
      <div class="cl-live__text" key={key}>
        {splitBlocks(run).map((piece, index) => (
          <Markdown key={index} text={piece} onLink={(url) => void store.openLink(url)} onCopyFailed={(t, b) => store.notifyUser(t, b)} />
        ))}
        {last && <span class="cl-caret" aria-hidden="true" />}
      </div>,
    );
    run = '';
  };
  const lastText = live.blocks.reduce((at, block, index) => (block.kind === 'text' ? index : at), -1);
  live.blocks.forEach((block, index) => {
    const newest = index === live.blocks.length - 1;
    if (block.kind === 'text') {
      run += block.text;
      if (index === lastText) flush(`t${block.index}`, true);
      return;
    }
    flush(`t${block.index}`, false);
    if (block.kind === 'thinking') {
      out.push(<Thought key={`k${block.index}`} text={block.text} label={hasText ? texts.thoughtProcess : texts.thinking} />);
    } else if (block.kind === 'tool_use') {
      out.push(<p class="cl-note" key={`k${block.index}`}>{newest ? texts.preparingTool : texts.preparedTool}</p>);
    } else if (block.kind === 'server_tool_use') {
      out.push(<p class="cl-note" key={`k${block.index}`}>{newest ? texts.lookingUp : texts.lookedUp}</p>);
    }
  });
  return (
    <article class="cl-msg cl-msg--assistant cl-live" aria-live="polite">
      <span class={classes('cl-mark', !hasText && 'cl-mark--pulse')} aria-hidden="true">
        <Sparkles size={14} />
      </span>
      {live.fallback && <p class="cl-note">{texts.fallback(modelName(live.fallback.from, models), modelName(live.fallback.to, models))}</p>}
      {live.retrying && <p class="cl-note cl-note--warn">{texts.retrying(live.retrying.reason, live.retrying.attempt)}</p>}
      {live.blocks.length === 0 && <p class="cl-note">{texts.thinking}</p>}
      {out}
      <p class="cl-writing">{texts.writing(name)}</p>
    </article>
  );
}

/** The reply being streamed, drawn on its own so that its frames leave the stored messages alone. */
function Live({ store, follow }: { store: ClaudeStore; follow: () => void }) {
  const live = store.live.value;
  const activeId = store.activeId.value;
  useLayoutEffect(follow, [live]);
  if (!live || live.phase !== 'model' || live.conversationId !== activeId) return null;
  return <LiveView live={live} models={store.models.value} store={store} />;
}

function EmptyChat({ store }: { store: ClaudeStore }) {
  const model = modelName(shownModel(store), store.models.value);
  const computer = store.mode.value === 'computer';
  const cards = computer ? COMPUTER_SUGGESTIONS : SUGGESTIONS;
  return (
    <div class="cl-empty">
      <span class="cl-mark cl-mark--big" aria-hidden="true">
        <Sparkles size={22} />
      </span>
      <h2>{computer ? computerTexts.emptyTitle : texts.emptyTitle}</h2>
      <p>{computer ? computerTexts.emptyLine : texts.emptyLine(model)}</p>
      <div class="cl-cards">
        {cards.map((card) => (
          <button
            type="button"
            class="cl-card"
            key={card.title}
            onClick={() => window.dispatchEvent(new CustomEvent(COMPOSE_EVENT, { detail: card.prompt }))}
          >
            {card.title}
          </button>
        ))}
      </div>
    </div>
  );
}

function StoredMessagesView({ store, follow }: { store: ClaudeStore; follow: () => void }) {
  const detail = store.detail.value;
  useLayoutEffect(follow, [detail]);
  const busy = store.busy.value;
  const models = store.models.value;
  if (!detail) return null;
  const { messages } = detail;
  const computer = usedComputer(messages);
  const lastReply = messages.reduce((at, message, index) => (message.role === 'assistant' ? index : at), -1);
  return (
    <>
      {messages.map((message, index) => {
        if (message.role === 'user') {
          return isShownUserMessage(message) ? <UserMessage key={message.id} message={message} store={store} busy={busy} /> : null;
        }
        return (
          <AssistantMessage
            key={message.id}
            message={message}
            store={store}
            models={models}
            canRetry={index === lastReply && !busy && !computer}
          />
        );
      })}
    </>
  );
}

const StoredMessages = memo(StoredMessagesView);

export function MessageList({ store }: { store: ClaudeStore }) {
  const list = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const [follow] = useState(() => () => {
    const element = list.current;
    if (element && following.current) element.scrollTop = element.scrollHeight;
  });
  const empty = (store.detail.value?.messages.length ?? 0) === 0 && !store.busy.value;

  useEffect(() => {
    following.current = true;
  }, [store.activeId.value]);

  return (
    <div
      ref={list}
      class="cl-list"
      onScroll={(event) => {
        const element = event.currentTarget;
        following.current = element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_PX;
      }}
    >
      {empty ? (
        <EmptyChat store={store} />
      ) : (
        <div class="cl-messages">
          <StoredMessages store={store} follow={follow} />
          <Live store={store} follow={follow} />
        </div>
      )}
    </div>
  );
}

