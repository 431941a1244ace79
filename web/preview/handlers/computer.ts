// The design preview's Computer mode: an X11 desktop that allows it, and a
// task that needs the real QuibOS to run.

import type { Handlers } from '../host';

export const computerPreviewTexts = {
  run: 'Design preview: Claude can only use a real desktop in the real QuibOS.',
};

const SAMPLE_REPORT = {
  supported: true,
  session: { kind: 'x11', desktop: 'XFCE', xDisplay: ':0' },
  backend: 'x11',
  backendLabel: 'X11 (XTEST)',
  items: [
    { id: 'screenshot', label: 'See the screen', available: true, via: 'X11 GetImage (1920×1080)', note: null },
    { id: 'pointer', label: 'Move, click, drag and scroll', available: true, via: 'XTEST extension', note: null },
    { id: 'keyboard', label: 'Type and press keys', available: true, via: 'XTEST extension', note: null },
    { id: 'windows', label: 'List and switch windows', available: true, via: 'EWMH window manager hints', note: null },
    { id: 'userInput', label: 'Pause when you touch the mouse', available: true, via: 'pointer position', note: null },
    {
      id: 'accessibility',
      label: 'Read buttons and fields',
      available: false,
      via: 'AT-SPI2 accessibility bus',
      note: 'No accessibility bus. Some apps only expose UI details when accessibility is turned on in your system settings.',
    },
    { id: 'apps', label: 'Open applications', available: true, via: 'installed .desktop apps', note: null },
    { id: 'commands', label: 'Run terminal commands (always asks)', available: true, via: 'your shell, your permissions', note: null },
  ],
  notes: [],
};

export function computerHandlers(): Handlers {
  return {
    computer_report: () => structuredClone(SAMPLE_REPORT),
    computer_run: () => {
      throw new Error(computerPreviewTexts.run);
    },
    computer_forget_approval: () => null,
  };
}
