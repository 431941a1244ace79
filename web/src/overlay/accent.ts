// The control bar's accent: one of the desktop's accent presets by its id.
// The bar has no theme of its own, so "theme", no setting or an id it does
// not know give violet.

import { accentPresets, contrastRatio, triple, type AccentPreset, type Rgb } from '../shell/theme/engine';

const WHITE: Rgb = [255, 255, 255];
const DARK_ON_ACCENT: Rgb = [17, 17, 20];

/** The preset an accent setting names; violet for anything else. */
export function accentPreset(name: unknown): AccentPreset {
  return accentPresets.find((preset) => preset.id === name) ?? accentPresets.find((preset) => preset.id === 'violet')!;
}

export interface AccentRoot {
  style: { setProperty(name: string, value: string): void };
}

/** Recolours the page's accent properties. */
export function applyAccent(name: unknown, root: AccentRoot = document.documentElement): void {
  const preset = accentPreset(name);
  root.style.setProperty('--accent', triple(preset.accent));
  root.style.setProperty('--accent-soft', triple(preset.soft));
  root.style.setProperty('--accent-deep', triple(preset.deep));
  root.style.setProperty('--on-accent', triple(contrastRatio(preset.accent, WHITE) >= 3 ? WHITE : DARK_ON_ACCENT));
}
