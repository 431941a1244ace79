// The question Claude asks before a tool runs, above the composer of its
// conversation. Every answer but "Stop" waits 600 ms after the question
// appears, so that a click meant for something else does not answer it.
// Titles, details and previews come from outside and go in as text.

import { useEffect, useState } from 'preact/hooks';
import { APPROVAL_GUARD_MS, texts } from './present';
import type { ClaudeStore } from './store';
import type { ToolApproval } from './types';

function Card({ store, approval }: { store: ClaudeStore; approval: ToolApproval }) {
  const [shownAt] = useState(() => store.clock());
  const [, redraw] = useState(0);
  const [reason, setReason] = useState('');
  useEffect(() => {
    const timer = setTimeout(() => redraw((n) => n + 1), APPROVAL_GUARD_MS);
    return () => clearTimeout(timer);
  }, []);
  const guarded = () => store.clock() - shownAt < APPROVAL_GUARD_MS || store.answering.value;
  const disabled = guarded();
  const answer = (value: { decision: string; reason?: string }) => {
    if (value.decision !== 'stop' && guarded()) return;
    void store.answerTool(value);
  };
  return (
    <section class="cl-approval" role="dialog" aria-label={texts.asksTo}>
      <p class="cl-approval__ask">{texts.asksTo}</p>
      <p class="cl-approval__title">{approval.title}</p>
      {approval.detail !== '' && <pre class="cl-approval__detail">{approval.detail}</pre>}
      {approval.title.includes('›') && <p class="cl-note">{texts.pluginNote}</p>}
      {approval.title.startsWith('Save') && <p class="cl-note">{texts.saveNote}</p>}
      {approval.preview !== null && <pre class="cl-approval__preview">{approval.preview}</pre>}
      <div class="cl-approval__actions">
        <button type="button" class="q-button q-button--primary" disabled={disabled} onClick={() => answer({ decision: 'allow' })}>
          {texts.allowOnce}
        </button>
        {approval.canAllowChat && (
          <button
            type="button"
            class="q-button q-button--subtle"
            title={texts.allowChatTip}
            disabled={disabled}
            onClick={() => answer({ decision: 'allow_chat' })}
          >
            {texts.allowChat}
          </button>
        )}
        <input
          class="cl-approval__reason"
          placeholder={texts.denyReason}
          aria-label={texts.denyReason}
          value={reason}
          onInput={(event) => setReason(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') answer({ decision: 'deny', reason });
          }}
        />
        <button type="button" class="q-button q-button--subtle" disabled={disabled} onClick={() => answer({ decision: 'deny', reason })}>
          {texts.deny}
        </button>
        <button type="button" class="q-button q-button--danger" title={texts.stopTip} onClick={() => answer({ decision: 'stop' })}>
          {texts.stop}
        </button>
      </div>
    </section>
  );
}

export function ApprovalCard({ store }: { store: ClaudeStore }) {
  const approval = store.toolApproval.value;
  if (!approval || approval.conversationId !== store.activeId.value) return null;
  // A new question draws a new card, with its own guard.
  return <Card key={approval.requestId} store={store} approval={approval} />;
}
