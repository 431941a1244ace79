// The control bar: the task's state and current step in one strip, with
// Show QuibOS, Pause or Resume and Stop, and the approval panel under it
// while a step waits for the user.

import { Eye, Hand, Pause, Play, ShieldExclamationPoint, Square, AppWindow, TriangleExclamationPoint } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import type { ComputerDecision, PendingApproval, RiskCategory } from '../api/computer';
import { APPROVAL_LOCK_MS, RISK_BADGES, barTexts, statusLine, titleText, type BarView } from './model';

/** The timers the approval lock runs on; the page's own unless a test gives others. */
export interface LockClock {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageClock: LockClock = {
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
};

/** The request id whose buttons may be used: each new id waits APPROVAL_LOCK_MS first. */
function useUnlockedRequest(requestId: string | null, clock: LockClock): string | null {
  const [unlocked, setUnlocked] = useState<string | null>(null);
  useEffect(() => {
    if (requestId === null) return undefined;
    const timer = clock.setTimeout(() => setUnlocked(requestId), APPROVAL_LOCK_MS);
    return () => clock.clearTimeout(timer);
  }, [requestId, clock]);
  return requestId !== null && unlocked === requestId ? requestId : null;
}

export interface BarActions {
  showMain(): void;
  setPaused(paused: boolean): void;
  stop(): void;
  decide(requestId: string, decision: ComputerDecision): void;
}

const BADGE_ICONS: Record<RiskCategory, typeof Eye> = { observe: Eye, interact: Hand, consequential: ShieldExclamationPoint };

function ClaudeMark() {
  return (
    <svg class="bar-mark__glyph" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M12 2.5l1.6 6.1 5.6-3-3 5.6 6.1 1.6-6.1 1.6 3 5.6-5.6-3L12 23.1l-1.6-6.1-5.6 3 3-5.6-6.1-1.6 6.1-1.6-3-5.6 5.6 3z" />
    </svg>
  );
}

function ApprovalPanel({ approval, enabled, decide }: { approval: PendingApproval; enabled: boolean; decide: BarActions['decide'] }) {
  const Badge = BADGE_ICONS[approval.category] ?? Eye;
  const answer = (decision: ComputerDecision) => () => {
    if (enabled) decide(approval.requestId, decision);
  };
  return (
    <section class="bar-approval" aria-label={barTexts.wantsTo}>
      {approval.thumb !== null && <img class="bar-approval__thumb" src={approval.thumb} alt={barTexts.thumbAlt} />}
      <div class="bar-approval__body">
        <span class={`bar-badge bar-badge--${approval.category}`}>
          <Badge size={13} aria-hidden="true" />
          {RISK_BADGES[approval.category] ?? approval.category}
        </span>
        <p class="bar-approval__caption">{barTexts.wantsTo}</p>
        <p class="bar-approval__summary">{approval.summary}</p>
        {approval.warning !== null && (
          <p class="bar-approval__warning">
            <TriangleExclamationPoint size={14} aria-hidden="true" />
            <span>{approval.warning}</span>
          </p>
        )}
        <div class="bar-approval__buttons">
          <button type="button" class="bar-button bar-button--primary" disabled={!enabled} onClick={answer('allow')}>
            {barTexts.allow}
          </button>
          {approval.canTrustTask && (
            <button type="button" class="bar-button" disabled={!enabled} onClick={answer('allowTask')}>
              {barTexts.allowTask}
            </button>
          )}
          <button type="button" class="bar-button" disabled={!enabled} onClick={answer('deny')}>
            {barTexts.deny}
          </button>
        </div>
      </div>
    </section>
  );
}

export function ControlBar({ view, actions, clock = pageClock }: { view: BarView; actions: BarActions; clock?: LockClock }) {
  const paused = view.state === 'paused';
  const line = statusLine(view);
  const unlocked = useUnlockedRequest(view.approval?.requestId ?? null, clock);
  return (
    <div class={`bar${paused ? ' bar--paused' : ''}`}>
      <header class="bar-top">
        <span class="bar-mark">
          {!paused && <span class="bar-mark__halo" aria-hidden="true" />}
          <ClaudeMark />
        </span>
        <div class="bar-text">
          <h1 class="bar-title">{titleText(view.step)}</h1>
          <p class="bar-status" title={line}>
            {line}
          </p>
        </div>
        <div class="bar-actions">
          <button type="button" class="bar-icon-button" title={barTexts.showMain} aria-label={barTexts.showMain} onClick={() => actions.showMain()}>
            <AppWindow size={16} aria-hidden="true" />
          </button>
          <button type="button" class="bar-button" onClick={() => actions.setPaused(!paused)}>
            {paused ? <Play size={14} aria-hidden="true" /> : <Pause size={14} aria-hidden="true" />}
            {paused ? barTexts.resume : barTexts.pause}
          </button>
          <button type="button" class="bar-button bar-button--stop" onClick={() => actions.stop()}>
            <Square size={12} aria-hidden="true" />
            {barTexts.stop}
          </button>
        </div>
      </header>
      {view.approval && <ApprovalPanel approval={view.approval} enabled={unlocked === view.approval.requestId} decide={actions.decide} />}
    </div>
  );
}
