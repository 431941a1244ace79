import type { BootStatus, BusyStatus, ShutdownReply } from '../../src/api';
import type { Handlers } from '../host';
import { sampleBoot } from '../sample';

export const shutdownMessage = 'Everything is saved to your drive.';

export function sessionHandlers(): Handlers {
  return {
    boot_status: (): BootStatus => ({ ok: true, error: null, report: sampleBoot }),
    busy_status: (): BusyStatus => ({ terminals: 0, fileJobs: 0 }),
    shutdown: (): ShutdownReply => ({ ejectScheduled: false, message: shutdownMessage }),
    exit_app: () => null,
  };
}
