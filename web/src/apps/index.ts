// The desktop's own apps, one line per app, in the order the launcher and
// the desktop show them. Adding an app is a new folder with its manifest
// (index.ts) and its line here.

import { manifest as activity } from './activity';
import { manifest as applications } from './apps';
import { manifest as claude } from './claude';
import { manifest as drive } from './drive';
import { manifest as files } from './files';
import type { AppManifest } from './manifest';
import { manifest as settings } from './settings';
import { manifest as system } from './system';
import { manifest as terminal } from './terminal';
import { manifest as welcome } from './welcome';

export const apps: readonly AppManifest[] = [claude, files, terminal, welcome, applications, system, drive, activity, settings];
