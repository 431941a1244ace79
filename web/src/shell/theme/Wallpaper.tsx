// One wallpaper filling its parent: the background colour, the variant's
// layers in the accent colours, the logo mark, a film grain and a vignette.
// Moving layers only change their transform; with `animated` off nothing
// moves at all.

import type { JSX } from 'preact';
import './wallpaper.css';

/** The variant the desktop draws: the setting, or the theme's own ("aurora" when it names none) for "theme". */
export function resolveWallpaper(setting: unknown, themeWallpaper: string | null | undefined): string {
  if (setting === 'theme' || typeof setting !== 'string') return themeWallpaper ?? 'aurora';
  return setting;
}

function layer(name: string, style?: JSX.CSSProperties) {
  return <div class={`wp-layer wp-${name}`} style={style} />;
}

const layers: Record<string, () => JSX.Element[]> = {
  aurora: () => [
    layer('stars wp-stars--dim'),
    layer('blob wp-aurora-1'),
    layer('blob wp-aurora-2'),
    layer('blob wp-aurora-3'),
    layer('blob wp-aurora-4'),
    layer('ribbon wp-ribbon-a'),
    layer('ribbon wp-ribbon-b'),
    layer('aurora-fade'),
  ],
  nebula: () => [layer('stars'), layer('blob wp-nebula-1'), layer('blob wp-nebula-2')],
  horizon: () => [layer('horizon-glow'), layer('horizon-sun'), layer('horizon-grid'), layer('horizon-line')],
  void: () => [layer('void-glow'), layer('void-ring wp-void-ring-1'), layer('void-ring wp-void-ring-2')],
  daybreak: () => [
    layer('wash'),
    layer('daybreak-glow'),
    layer('daybreak-sun'),
    layer('blob wp-cloud-1'),
    layer('blob wp-cloud-2'),
    layer('blob wp-cloud-3'),
    layer('hill wp-hill-1'),
    layer('hill wp-hill-2'),
  ],
  dune: () => [layer('wash'), layer('dune-sun'), layer('dune wp-dune-1'), layer('dune wp-dune-2'), layer('dune wp-dune-3')],
  plain: () => [layer('wash wp-wash--faint')],
};

export interface WallpaperProps {
  variant: string;
  animated?: boolean;
  mark?: boolean;
}

export function Wallpaper({ variant, animated = true, mark = true }: WallpaperProps) {
  const own = Object.prototype.hasOwnProperty.call(layers, variant) ? layers[variant]!() : [];
  return (
    <div class={`wallpaper ${animated ? 'is-animated' : 'is-still'}`} data-wallpaper={variant} aria-hidden="true">
      {own}
      {mark && (
        <svg class="wp-mark" viewBox="0 0 24 24" width="220" height="220">
          <circle cx="11" cy="11" r="7.5" fill="none" stroke="currentColor" stroke-width="3" />
          <path d="M15.5 15.5 L20.5 20.5" stroke="currentColor" stroke-width="3" stroke-linecap="round" />
        </svg>
      )}
      <div class="wp-layer wp-grain" />
      <div class="wp-layer wp-vignette" />
    </div>
  );
}
