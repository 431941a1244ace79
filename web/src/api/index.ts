// The page-side API: one plain object per group, one function per command.
// Each function takes positional arguments, builds the command's JSON
// argument object with its camelCase keys and returns the command's promise.
// The commands and their records live by domain in this folder; the groups
// the pages use are put together here. web/tests/command-list.test.ts checks
// every group's functions against the program's command registry.

import { activityCommands } from './activity';
import { appsCommands, openExternal } from './apps';
import { backupCommands } from './backup';
import { chatCommands } from './chat';
import { claudeCommands } from './claude';
import { computerCommands } from './computer';
import { driveCommands, portableFolderCommands } from './drive';
import { filesCommands } from './files';
import { notificationsCommands } from './notifications';
import { pluginsCommands } from './plugins';
import { sessionCommands } from './session';
import { settingsCommands } from './settings';
import { systemCommands } from './system';
import { terminalCommands } from './terminal';
import { themesCommands } from './themes';

export * from './activity';
export * from './apps';
export * from './backup';
export * from './chat';
export * from './claude';
export * from './computer';
export * from './drive';
export * from './files';
export * from './notifications';
export * from './plugins';
export * from './session';
export * from './settings';
export * from './system';
export * from './terminal';
export * from './themes';

/** Session, settings, notifications, activity log, portable folder, log, shutdown and host applications. */
export const systemApi = {
  ...sessionCommands,
  ...systemCommands,
  ...settingsCommands,
  ...appsCommands,
  ...notificationsCommands,
  ...activityCommands,
  ...portableFolderCommands,
};

export const driveApi = driveCommands;

export const claudeApi = { ...claudeCommands, ...chatCommands, openExternal };

export const computerApi = computerCommands;

export const terminalApi = terminalCommands;

export const filesApi = filesCommands;

export const pluginsApi = pluginsCommands;

export const themesApi = themesCommands;

export const backupsApi = backupCommands;
