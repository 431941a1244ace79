// The panel above the composer while a computer task runs: its state and
// step, Pause or Resume, Stop, and the card of a step that waits for the
// user's OK. The card's answers wait 600 ms after a new request appears, so
// that a click meant for something else does not answer it. Summaries,
// warnings and notes come from outside and go in as text.

import { Eye, Hand, Pause, Play, ShieldAlert, Square, TriangleAlert } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import type { ComputerDecision } from '../../api/computer';
import { computerTexts, panelLine, RISK_BADGES, type PendingApproval } from './computer';
import { APPROVAL_GUARD_MS } from './present';
import type { ClaudeStore } from './store';

const RISK_ICONS: Record<string, typeof Eye> = { observe: Eye, interact: Hand, consequential: ShieldAlert };

function StepApproval({ store, approval }: { store: ClaudeStore; approval: PendingApproval }) {
  const t = computerTexts;
  const [shownAt] = useState(() => store.clock());
  const [, redraw] = useState(0);
  const [reason, setReason] = useState('');
  useEffect(() => {
    const timer = setTimeout(() => redraw((n) => n + 1), APPROVAL_GUARD_MS);
    return () => clearTimeout(timer);
  }, []);
  const guarded = () => store.clock() - shownAt < APPROVAL_GUARD_MS || store.deciding.value;
  const disabled = guarded();
  const answer = (decision: ComputerDecision) => {
    if (guarded()) return;
    void store.decide(decision, decision === 'deny' ? reason : null);
  };
  const Icon = RISK_ICONS[approval.category] ?? ShieldAlert;
  return (
    <section class="cl-approval cl-step-approval" role="dialog" aria-label={t.wantsTo} data-risk={approval.category}>
      {approval.thumb !== null && <img class="cl-step-approval__thumb" src={approval.thumb} alt={t.whereClaudeActs} />}
      <div class="cl-step-approval__body">
        <span class={`cl-risk cl-risk--${approval.category}`}>
          <Icon size={12} aria-hidden="true" />
          {RISK_BADGES[approval.category] ?? approval.category}
        </span>
        <p class="cl-approval__ask">{t.wantsTo}</p>
        <p class="cl-approval__title">{approval.summary}</p>
        {approval.warning !== null && (
          <p class="cl-note cl-note--warn">
            <TriangleAlert size={12} aria-hidden="true" /> {approval.warning}
          </p>
        )}
        <div class="cl-approval__actions">
          <button type="button" class="q-button q-button--primary" disabled={disabled} onClick={() => answer('allow')}>
            {t.allow}
          </button>
          {approval.canTrustTask && (
            <button type="button" class="q-button q-button--subtle" title={t.allowTaskTip} disabled={disabled} onClick={() => answer('allowTask')}>
              {t.allowTask}
            </button>
          )}
          <input
            class="cl-approval__reason"
            placeholder={t.denyReason}
            aria-label={t.denyReason}
            value={reason}
            onInput={(event) => setReason(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') answer('deny');
            }}
          />
          <button type="button" class="q-button q-button--subtle" disabled={disabled} onClick={() => answer('deny')}>
            {t.deny}
          </button>
        </div>
      </div>
    </section>
  );
}

export function TaskPanel({ store }: { store: ClaudeStore }) {
  const task = store.task.value;
  if (!task) return null;
  const t = computerTexts;
  const paused = task.state === 'paused';
  return (
    <section class="cl-task" aria-label={t.panelTitle.replace(' · ', '')} data-state={task.state}>
      <div class="cl-task__head">
        <span class="cl-mark cl-mark--pulse" aria-hidden="true" />
        <div class="cl-task__text">
          <p class="cl-task__line">{panelLine(task)}</p>
          {task.note !== null && task.note !== '' && <p class="cl-task__note">{task.note}</p>}
        </div>
        <button type="button" class="q-button q-button--subtle" onClick={() => void store.pauseTask()}>
          {paused ? <Play size={13} aria-hidden="true" /> : <Pause size={13} aria-hidden="true" />} {paused ? t.resume : t.pause}
        </button>
        <button type="button" class="q-button q-button--danger" onClick={() => void store.stop()}>
          <Square size={12} aria-hidden="true" /> {t.stop}
        </button>
      </div>
      {task.approval && <StepApproval key={task.approval.requestId} store={store} approval={task.approval} />}
    </section>
  );
}
