// The composer at the foot of the Claude window: the text area, the mode
// switch, the model and effort selectors, and send or stop.

import { ArrowUp, FileText, Loader2, Paperclip, Square, X } from 'lucide-preact';
import { formatBytes } from '../../lib/format';
import { ACCEPT } from './attach';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { classes } from '../../lib/controls';
import { windowStore } from '../../shell/windows/store';
import { computerTexts } from './computer';
import { COMPOSE_EVENT, shownModel } from './Messages';
import { EFFORT_NAMES, texts } from './present';
import type { ClaudeStore } from './store';

/** Computer mode's note above the text: what this desktop allows, or why it can't. */
function CapabilityNote({ store }: { store: ClaudeStore }) {
  const report = store.report.value;
  if (store.reportLoading.value || report === null) {
    return (
      <p class="cl-capability" role="status">
        <Loader2 size={13} aria-hidden="true" class="q-key-spin" />
        {computerTexts.checking}
      </p>
    );
  }
  if (report.supported) return <p class="cl-capability cl-capability--ok">{computerTexts.supported}</p>;
  return (
    <div class="cl-capability cl-capability--off" role="status">
      <span>
        {computerTexts.unsupported}
        {report.notes.join(' ')}
      </span>
      <button
        type="button"
        class="cl-link"
        onClick={() => void windowStore.open('settings', { section: 'computer' })}
      >
        {computerTexts.details}
      </button>
    </div>
  );
}

/** The tallest the text area grows, in pixels. */
export const MAX_COMPOSER_PX = 260;

export function Composer({ store }: { store: ClaudeStore }) {
  const [text, setText] = useState('');
  const field = useRef<HTMLTextAreaElement>(null);
  const busy = store.busy.value;
  const models = store.models.value;
  const overrides = store.overrides.value;
  const model = shownModel(store);
  const listed = models.find((candidate) => candidate.id === model);
  const blank = text.trim() === '' && store.pending.value.length === 0;
  const opened = store.opened.value;
  const computer = store.mode.value === 'computer';
  const unsupported = computer && store.report.value?.supported !== true;

  useEffect(() => field.current?.focus(), [opened]);
  useEffect(() => {
    const compose = (event: Event) => {
      const prompt = (event as CustomEvent<unknown>).detail;
      if (typeof prompt !== 'string') return;
      setText(prompt);
      field.current?.focus();
    };
    window.addEventListener(COMPOSE_EVENT, compose);
    return () => window.removeEventListener(COMPOSE_EVENT, compose);
  }, []);
  useLayoutEffect(() => {
    const element = field.current;
    if (!element) return;
    element.style.height = 'auto';
    element.style.height = `${Math.min(MAX_COMPOSER_PX, element.scrollHeight)}px`;
  }, [text]);

  const send = () => {
    if (busy || blank || unsupported) return;
    const typed = text;
    setText('');
    void store.send(typed);
  };

  const pending = store.pending.value;
  const previews = store.previews.value;
  const uploading = store.uploading.value;
  const picker = useRef<HTMLInputElement>(null);

  return (
    <div class="cl-composer">
      {computer && <CapabilityNote store={store} />}
      {!computer && (pending.length > 0 || uploading > 0) && (
        <div class="cl-pending">
          {pending.map((attachment) => (
            <div class="cl-pending__tile" key={attachment.id} data-attachment={attachment.id}>
              {previews[attachment.id] ? (
                <img src={previews[attachment.id]!} alt={attachment.name} />
              ) : (
                <span class="cl-pending__file">
                  <FileText size={14} aria-hidden="true" />
                  <span>{attachment.name}</span>
                  <small>{formatBytes(attachment.size)}</small>
                </span>
              )}
              <button
                type="button"
                class="cl-icon cl-pending__remove"
                aria-label={`${texts.removeAttachment} ${attachment.name}`}
                onClick={() => store.removePending(attachment.id)}
              >
                <X size={12} aria-hidden="true" />
              </button>
            </div>
          ))}
          {uploading > 0 && (
            <div class="cl-pending__tile cl-pending__tile--busy" role="status" aria-label="Uploading">
              <Loader2 size={16} aria-hidden="true" class="q-key-spin" />
            </div>
          )}
        </div>
      )}
      <textarea
        ref={field}
        class="cl-composer__field"
        rows={1}
        placeholder={computer ? computerTexts.placeholder : texts.placeholder}
        aria-label="Message"
        value={text}
        onInput={(event) => setText(event.currentTarget.value)}
        onPaste={(event) => {
          if (computer) return;
          const files = [...(event.clipboardData?.files ?? [])];
          if (files.length === 0) return;
          event.preventDefault();
          void store.addFiles(files);
        }}
        onKeyDown={(event) => {
          if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
          event.preventDefault();
          send();
        }}
      />
      <div class="cl-composer__bar">
        <div class="cl-modes" role="group" aria-label="Mode">
          <button
            type="button"
            class={classes('cl-mode', !computer && 'cl-mode--on')}
            aria-pressed={!computer}
            title={texts.chatModeTip}
            disabled={busy}
            onClick={() => store.setMode('chat')}
          >
            {texts.chatMode}
          </button>
          <button
            type="button"
            class={classes('cl-mode', computer && 'cl-mode--on')}
            aria-pressed={computer}
            title={computerTexts.computerModeTip}
            disabled={busy}
            onClick={() => store.setMode('computer')}
          >
            {texts.computerMode}
          </button>
        </div>
        {!computer && (
          <button type="button" class="cl-icon" aria-label={texts.attachTip} title={texts.attachTip} onClick={() => picker.current?.click()}>
            <Paperclip size={14} aria-hidden="true" />
          </button>
        )}
        <input
          ref={picker}
          type="file"
          multiple
          accept={ACCEPT}
          hidden
          name="attach"
          onChange={(event) => {
            const files = [...(event.currentTarget.files ?? [])];
            event.currentTarget.value = '';
            void store.addFiles(files);
          }}
        />
        <span class="cl-composer__gap" />
        <select
          class="cl-select"
          aria-label="Model"
          value={model}
          onChange={(event) => store.setModel(event.currentTarget.value)}
        >
          {!listed && <option value={model}>{model}</option>}
          {models.map((candidate) => (
            <option key={candidate.id} value={candidate.id}>
              {candidate.displayName}
            </option>
          ))}
        </select>
        {listed && listed.effortLevels.length > 0 && (
          <select
            class="cl-select"
            aria-label="Effort"
            value={overrides.effort ?? ''}
            onChange={(event) => store.setEffort(event.currentTarget.value)}
          >
            <option value="">{texts.effortDefault}</option>
            {listed.effortLevels.map((level) => (
              <option key={level} value={level}>
                {EFFORT_NAMES[level] ?? level}
              </option>
            ))}
          </select>
        )}
        {busy ? (
          <button type="button" class="cl-send cl-send--stop" aria-label={texts.stop} title={texts.stop} onClick={() => void store.stop()}>
            <Square size={13} aria-hidden="true" />
          </button>
        ) : (
          <button
            type="button"
            class={classes('cl-send')}
            aria-label={texts.send}
            title={texts.send}
            disabled={blank || unsupported}
            onClick={send}
          >
            <ArrowUp size={15} aria-hidden="true" />
          </button>
        )}
      </div>
      <p class="cl-composer__foot">{texts.footer}</p>
    </div>
  );
}
