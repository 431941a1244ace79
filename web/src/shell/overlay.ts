// Which of the shell's pop-over surfaces is open: at most one at a time.

import { batch, signal } from '@preact/signals';
import type { GoodbyeState } from './session/state';

export type OverlayName = 'launcher' | 'notifications' | 'power' | 'shutdown-confirm';

export class OverlayStore {
  readonly overlay = signal<OverlayName | null>(null);
  /** Whether the asked-for shutdown also ejects the drive. */
  readonly shutdownEject = signal(false);
  /** The state of the goodbye screen, or null. */
  readonly shuttingDown = signal<GoodbyeState | null>(null);

  setOverlay(name: OverlayName | null): void {
    this.overlay.value = name;
  }

  /** Closes `name` when it is the open one, else opens it in place of any other. */
  toggle(name: OverlayName): void {
    this.overlay.value = this.overlay.peek() === name ? null : name;
  }

  askShutdown(eject: boolean): void {
    batch(() => {
      this.shutdownEject.value = eject;
      this.overlay.value = 'shutdown-confirm';
    });
  }

  setShuttingDown(state: GoodbyeState | null): void {
    this.shuttingDown.value = state;
  }
}

/** The store of this page. */
export const overlayStore = new OverlayStore();
