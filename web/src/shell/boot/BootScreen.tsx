// The boot screen (phases "boot" and "leaving") and the failure screen
// (phase "error").

import { AlertTriangle, Check, X } from 'lucide-preact';
import { sessionCommands } from '../../api/session';
import { Button } from '../../lib/controls';
import { Logo } from '../topbar/TopBar';
import type { BootSequence, BootStep } from './sequence';
import './boot.css';

export const bootScreenTexts = {
  word: 'QUIBOS',
  tagline: 'portable ai workstation',
  failedTitle: "QuibOS couldn't start",
  nothingChanged: 'Nothing was changed on this computer.',
  checks: 'Things to check:',
  launchBefore: 'Start QuibOS with ',
  launchScript: 'launch.sh',
  launchAfter: ' from the QuibOS folder on your drive.',
  writable: "Make sure the drive isn't write-protected and has free space.",
  otherWindow: 'If another QuibOS window is open, close it first.',
  quit: 'Quit',
  tryAgain: 'Try again',
};

function StepMark({ state }: { state: BootStep['state'] }) {
  if (state === 'done') return <Check size={13} class="boot-mark is-done" aria-hidden="true" />;
  if (state === 'error') return <X size={13} class="boot-mark is-error" aria-hidden="true" />;
  if (state === 'active') return <span class="boot-mark boot-spinner" aria-hidden="true" />;
  return <span class="boot-mark boot-dot" aria-hidden="true" />;
}

export function BootScreen({ boot }: { boot: BootSequence }) {
  const steps = boot.steps.value;
  const leaving = boot.phase.value === 'leaving';
  const done = steps.filter((s) => s.state === 'done').length;
  return (
    <div class={`boot-screen ${leaving ? 'is-leaving' : ''}`} role="status" aria-live="polite">
      <div class="boot-column">
        <div class={`boot-logo ${leaving ? '' : 'is-spinning'}`}>
          <Logo size={96} />
        </div>
        <div class="boot-word">{bootScreenTexts.word}</div>
        <div class="boot-tagline">{bootScreenTexts.tagline}</div>
        <div class="boot-progress">
          <div class="boot-progress__bar" style={{ width: `${(done / steps.length) * 100}%` }} />
        </div>
        <ol class="boot-steps">
          {steps.map((step) => (
            <li key={step.label} class={`boot-step is-${step.state}`} data-state={step.state}>
              <StepMark state={step.state} />
              <span class="boot-step__label">{step.label}</span>
              {step.detail !== null && <span class="boot-step__detail">{step.detail}</span>}
            </li>
          ))}
        </ol>
      </div>
    </div>
  );
}

export function FailureScreen({ boot }: { boot: BootSequence }) {
  return (
    <div class="boot-failure" role="alert">
      <div class="boot-failure__card">
        <div class="boot-failure__tile" aria-hidden="true">
          <AlertTriangle size={22} />
        </div>
        <h1 class="boot-failure__title">{bootScreenTexts.failedTitle}</h1>
        <p class="boot-failure__line">{bootScreenTexts.nothingChanged}</p>
        <pre class="boot-failure__error" data-selectable>
          {boot.errorText.value}
        </pre>
        <p class="boot-failure__checks">{bootScreenTexts.checks}</p>
        <ul class="boot-failure__list">
          <li>
            {bootScreenTexts.launchBefore}
            <kbd>{bootScreenTexts.launchScript}</kbd>
            {bootScreenTexts.launchAfter}
          </li>
          <li>{bootScreenTexts.writable}</li>
          <li>{bootScreenTexts.otherWindow}</li>
        </ul>
        <div class="boot-failure__actions">
          <Button variant="ghost" onClick={() => void sessionCommands.exitApp().catch(() => undefined)}>
            {bootScreenTexts.quit}
          </Button>
          <Button variant="primary" onClick={() => void boot.run()}>
            {bootScreenTexts.tryAgain}
          </Button>
        </div>
      </div>
    </div>
  );
}
