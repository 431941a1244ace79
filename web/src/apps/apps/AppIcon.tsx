// An installed application's icon: its own picture from the page-wide icon
// cache when it has one, else (and while none has arrived) its letter tile.

import type { AppInfo } from '../../api/apps';
import { appIconCache, type AppIconCache } from '../../shell/launcher/catalog';
import { LetterTile } from '../../shell/tiles';

export function AppIcon({ app, size = 40, icons = appIconCache }: { app: AppInfo; size?: number; icons?: AppIconCache }) {
  const icon = app.hasIcon ? icons.icon(app.id) : null;
  if (typeof icon === 'string')
    return <img class="apps-icon" src={icon} alt="" width={size} height={size} draggable={false} style={{ objectFit: 'contain' }} />;
  return <LetterTile id={app.id} name={app.name} size={size} />;
}
