// The application registry: the desktop's own apps by id, in the order the
// launcher, the desktop icons and the Settings item list show them.

import { apps } from '../apps';
import type { AppManifest } from '../apps/manifest';

export const appRegistry: ReadonlyMap<string, AppManifest> = new Map(apps.map((app) => [app.id, app]));

export const appOrder: readonly string[] = apps.map((app) => app.id);
