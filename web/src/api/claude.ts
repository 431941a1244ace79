// Claude itself: the state of the API key and the models on offer.

import { callCommand } from '../lib/bridge';

export const claudeCommands = {
  status: <T = unknown>() => callCommand<T>('claude_status'),
  keySetup: (apiKey: string, passphrase: string, rememberHere: boolean) =>
    callCommand('key_setup', { apiKey, passphrase, rememberHere }),
  keyUnlock: (passphrase: string) => callCommand('key_unlock', { passphrase }),
  keyLock: () => callCommand('key_lock'),
  keyRememberHere: (remember: boolean) => callCommand('key_remember_here', { remember }),
  keyForget: () => callCommand('key_forget'),
  models: <T = unknown>(refresh = false) => callCommand<T>('claude_models', { refresh }),
};
