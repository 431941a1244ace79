// The power menu, the shutdown confirmation, the goodbye screen and the
// drive-lost overlay.

import { AlertTriangle, HardDrive, LogOut, Power, RefreshCw, Usb } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { sessionCommands, type BusyStatus } from '../../api/session';
import { insideProgram } from '../../lib/bridge';
import { Button, Modal } from '../../lib/controls';
import { overlayStore } from '../overlay';
import { systemStore } from '../system';
import { Logo } from '../topbar/TopBar';
import { busyNote, goodbyeView, runShutdown, waitingTime, type DriveWatch } from './state';
import './session.css';

export const dialogTexts = {
  shutDown: 'Shut down QuibOS',
  shutDownLine: 'Save everything and close. The drive stays mounted.',
  eject: 'Shut down & eject USB',
  ejectLine: 'Close, sync, then safely power off the drive.',
  ejectUnavailable: "Eject isn't available for this drive.",
  runningFrom: 'running from',
  confirmEjectTitle: 'Shut down and eject?',
  confirmTitle: 'Shut down QuibOS?',
  willDo: 'QuibOS will:',
  steps: [
    'Close terminals and the database so no data is half-written',
    'Release the session lock and clear temporary files',
    'Flush every pending write to the drive',
  ],
  ejectStep: 'Unmount and power off the USB drive',
  cancel: 'Cancel',
  confirmEject: 'Shut down & eject',
  confirm: 'Shut down',
  backToDesktop: 'Back to desktop (preview)',
  quit: 'Quit',
  missingTitle: 'Your QuibOS drive was disconnected',
  missingBody:
    'Plug it back in to carry on where you left off. QuibOS paused everything that saves to the drive, so nothing gets half-written.',
  missingList: [
    "Claude's replies and computer tasks were stopped",
    'Copies and moves in Files were cancelled',
    'Terminals keep running on this computer',
  ],
  waiting: 'Waiting for the drive… ',
  safe: 'Everything QuibOS saved before is safe on the drive.',
  quitQuibos: 'Quit QuibOS',
  elsewhereTitle: 'Your drive is back — at a new place',
  elsewhereBody: (path: string) =>
    `This computer mounted it at ${path}. QuibOS still has its files open at the old place, so it needs to restart from the new one. Your data is safe on the drive.`,
  restart: 'Restart from there',
};

const quit = () => void sessionCommands.exitApp().catch(() => undefined);

export function PowerMenu() {
  const report = systemStore.boot.value;
  const canEject = report?.ejectAvailable === true;
  return (
    <>
      <div class="overlay-backdrop" onPointerDown={() => overlayStore.setOverlay(null)} />
      <div class="power-menu glass-strong" role="menu" aria-label="Power">
        <button type="button" role="menuitem" class="power-entry" onClick={() => overlayStore.askShutdown(false)}>
          <Power size={16} aria-hidden="true" />
          <span>
            <span class="power-entry__title">{dialogTexts.shutDown}</span>
            <span class="power-entry__line">{dialogTexts.shutDownLine}</span>
          </span>
        </button>
        <button
          type="button"
          role="menuitem"
          class="power-entry"
          disabled={!canEject}
          onClick={() => overlayStore.askShutdown(true)}
        >
          <Usb size={16} aria-hidden="true" />
          <span>
            <span class="power-entry__title">{dialogTexts.eject}</span>
            <span class="power-entry__line">
              {canEject ? dialogTexts.ejectLine : (report?.ejectUnavailableReason ?? dialogTexts.ejectUnavailable)}
            </span>
          </span>
        </button>
        {report && (
          <div class="power-foot">
            <span>{dialogTexts.runningFrom}</span>
            <code>{report.root}</code>
          </div>
        )}
      </div>
    </>
  );
}

export function ShutdownConfirm() {
  const eject = overlayStore.shutdownEject.value;
  const [busy, setBusy] = useState<BusyStatus | null>(null);
  useEffect(() => {
    let live = true;
    setBusy(null);
    sessionCommands.busyStatus().then(
      (status) => live && setBusy(status),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const note = busyNote(busy);
  const close = () => overlayStore.setOverlay(null);
  const confirm = () => {
    close();
    void runShutdown(eject, (state) => overlayStore.setShuttingDown(state));
  };
  return (
    <Modal
      title={eject ? dialogTexts.confirmEjectTitle : dialogTexts.confirmTitle}
      glyph={<Power size={18} />}
      onClose={close}
      actions={
        <>
          <Button variant="ghost" onClick={close}>
            {dialogTexts.cancel}
          </Button>
          <Button variant="primary" onClick={confirm}>
            {eject ? dialogTexts.confirmEject : dialogTexts.confirm}
          </Button>
        </>
      }
    >
      <p class="confirm-lead">{dialogTexts.willDo}</p>
      <ul class="confirm-list">
        {dialogTexts.steps.map((step) => (
          <li key={step}>{step}</li>
        ))}
        {eject && <li>{dialogTexts.ejectStep}</li>}
      </ul>
      {note && <p class="confirm-note">{note}</p>}
    </Modal>
  );
}

export function Goodbye() {
  const state = overlayStore.shuttingDown.value;
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(frame);
  }, []);
  if (!state) return null;
  const view = goodbyeView(state, insideProgram);
  return (
    <div class={`goodbye ${shown ? 'is-shown' : ''} ${state.failed ? 'is-failed' : ''}`} role="status">
      <div class="goodbye-column">
        <div class={`goodbye-logo ${state.done ? '' : 'is-spinning'}`}>
          <Logo size={84} />
        </div>
        <h1 class="goodbye-heading">{view.heading}</h1>
        <p class="goodbye-line" data-selectable>
          {view.spinner && <span class="boot-spinner boot-mark" aria-hidden="true" />}
          {view.line}
        </p>
        {view.quit && (
          <Button variant="primary" onClick={quit}>
            {dialogTexts.quit}
          </Button>
        )}
        {view.pill && <p class="goodbye-pill">{view.pill}</p>}
        {view.back && (
          <Button variant="subtle" onClick={() => overlayStore.setShuttingDown(null)}>
            {dialogTexts.backToDesktop}
          </Button>
        )}
      </div>
    </div>
  );
}

export function DriveLost({ drive }: { drive: DriveWatch }) {
  const state = drive.state.value;
  if (state.state === 'connected') return null;
  const busy = drive.busy.value;
  const error = drive.error.value;
  return (
    <div class="drive-lost" role="alertdialog" aria-modal="true" aria-labelledby="drive-lost-title">
      <div class="drive-lost__card glass-strong">
        {state.state === 'missing' ? (
          <>
            <div class="drive-lost__glyph is-pulsing" aria-hidden="true">
              <HardDrive size={26} />
            </div>
            <h2 id="drive-lost-title" class="drive-lost__title">
              {dialogTexts.missingTitle}
            </h2>
            <p class="drive-lost__body">{dialogTexts.missingBody}</p>
            <p class="drive-lost__reason">{state.reason}</p>
            <ul class="drive-lost__list">
              {dialogTexts.missingList.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
            <p class="drive-lost__waiting">
              <span class="boot-spinner boot-mark" aria-hidden="true" />
              <span>
                {dialogTexts.waiting}
                {waitingTime(drive.now.value - state.since)}
              </span>
            </p>
            <p class="drive-lost__foot">{dialogTexts.safe}</p>
            <div class="drive-lost__actions">
              <Button variant="subtle" icon={<LogOut size={14} />} onClick={quit}>
                {dialogTexts.quitQuibos}
              </Button>
            </div>
          </>
        ) : (
          <>
            <div class="drive-lost__glyph" aria-hidden="true">
              <RefreshCw size={26} />
            </div>
            <h2 id="drive-lost-title" class="drive-lost__title">
              {dialogTexts.elsewhereTitle}
            </h2>
            <p class="drive-lost__body">{dialogTexts.elsewhereBody(state.path)}</p>
            {error && (
              <p class="drive-lost__error" role="alert">
                <AlertTriangle size={14} aria-hidden="true" />
                <span>{error}</span>
              </p>
            )}
            <div class="drive-lost__actions">
              <Button variant="ghost" disabled={busy} onClick={quit}>
                {dialogTexts.quitQuibos}
              </Button>
              <Button variant="primary" disabled={busy} onClick={() => void drive.restartElsewhere()}>
                {busy && <span class="boot-spinner boot-mark" aria-hidden="true" />}
                {dialogTexts.restart}
              </Button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
