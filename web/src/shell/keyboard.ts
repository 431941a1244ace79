// The desktop's only global shortcuts: Ctrl+Space toggles the launcher (by
// key code, so on any keyboard layout) and Escape closes the open overlay.

import { listen, type Disposable } from '../lib/disposables';
import { overlayStore, type OverlayStore } from './overlay';

export function installDesktopKeys(overlay: OverlayStore = overlayStore, target: Window = window): Disposable {
  return listen(target, 'keydown', (event) => {
    if (event.ctrlKey && event.code === 'Space') {
      event.preventDefault();
      overlay.toggle('launcher');
    } else if (event.key === 'Escape' && overlay.overlay.peek() !== null) {
      overlay.setOverlay(null);
    }
  });
}
