import type { Handlers } from '../host';

export function backupHandlers(): Handlers {
  return {
    backup_auto_check: () => null,
  };
}
