import type { DriveEvent, DriveState } from '../../src/api';
import { interval } from '../../src/lib/disposables';
import type { Handlers } from '../host';
import type { PreviewContext } from '../index';
import { SAMPLE_ELSEWHERE, sampleUsage } from '../sample';

/** How long each drive state lasts with `drive=cycle`. */
export const DRIVE_CYCLE_MS = 8000;

export const driveTexts = {
  missingReason: 'The drive was unplugged.',
  restartElsewhere: 'Design preview: restarting from another drive needs the real QuibOS.',
  openFolder: "Design preview: opening a folder in this computer's file manager needs the real QuibOS.",
};

export function driveHandlers({ params, now, host }: PreviewContext): Handlers {
  const since = now();
  const missing: DriveState = { state: 'missing', since, reason: driveTexts.missingReason };
  let drive: DriveState = { state: 'connected' };
  if (params.drive === 'missing') drive = missing;
  if (params.drive === 'elsewhere') drive = { state: 'elsewhere', since, path: SAMPLE_ELSEWHERE };
  if (params.drive === 'cycle' && typeof setInterval !== 'undefined') {
    const cycle: DriveEvent[] = [
      { status: missing, integrity: null, error: null },
      { status: { state: 'elsewhere', since, path: SAMPLE_ELSEWHERE }, integrity: null, error: null },
      { status: { state: 'connected' }, integrity: 'ok', error: null },
    ];
    let step = 0;
    host.disposables.add(
      interval(() => {
        const event = cycle[step % cycle.length]!;
        step += 1;
        drive = event.status;
        host.emit('drive', event);
      }, DRIVE_CYCLE_MS),
    );
  }
  return {
    drive_status: () => drive,
    drive_restart_elsewhere: () => {
      throw new Error(driveTexts.restartElsewhere);
    },
    portable_usage: () => sampleUsage,
    open_portable_folder: () => {
      throw new Error(driveTexts.openFolder);
    },
  };
}
