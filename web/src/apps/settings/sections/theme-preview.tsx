// A miniature of the desktop in one theme: its own colour properties on its
// own element, a still wallpaper, a glass top bar, a window with text and an
// accent button, and a small dock.

import type { Theme } from '../../../api/themes';
import { themeVariables } from '../../../shell/theme/engine';
import { resolveWallpaper, Wallpaper } from '../../../shell/theme/Wallpaper';

export function ThemePreview({ theme, accent = 'theme' }: { theme: Theme; accent?: string }) {
  const { properties } = themeVariables(theme, accent);
  return (
    <div class="theme-preview" style={properties} data-mode={theme.mode === 'light' ? 'light' : 'dark'}>
      <Wallpaper variant={resolveWallpaper('theme', theme.wallpaper)} animated={false} mark={false} />
      <div class="theme-preview__bar" />
      <div class="theme-preview__window">
        <div class="theme-preview__title">
          <span class="theme-preview__square" />
          <span class="theme-preview__title-bar" />
        </div>
        <div class="theme-preview__body">
          <span class="theme-preview__aa">Aa</span>
          <span class="theme-preview__line theme-preview__line--300" />
          <span class="theme-preview__line theme-preview__line--400" />
          <span class="theme-preview__button" />
        </div>
      </div>
      <div class="theme-preview__dock">
        <span class="theme-preview__tile theme-preview__tile--accent" />
        <span class="theme-preview__tile" />
        <span class="theme-preview__tile" />
        <span class="theme-preview__tile" />
      </div>
    </div>
  );
}
