// The desktop's own apps, one line per app, in the order the launcher and
// the desktop show them. Adding an app is a new folder with its manifest
// (index.ts) and its line here.

import type { AppManifest } from './manifest';

export const apps: readonly AppManifest[] = [];
