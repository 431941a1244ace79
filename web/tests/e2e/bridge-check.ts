// The page side of the in-program bridge check.
//
// Built into one script by `npm run build:e2e` (dist-e2e/bridge-check.js).
// An end-to-end test loads the program's index.html in the real window,
// runs that script in the page, then calls `window.__quibosBridgeCheck()`
// (for WebKitWebDriver: execute/async with
// `window.__quibosBridgeCheck().then(arguments[arguments.length - 1])`).
// It calls two commands through the pages' own bridge, shows the outcome in
// the page (element #bridge-check) and resolves with it. Inside the program
// the expected outcome is { inside: true, settings: 'ok',
// unknown: 'Command files_lis not found' }.

import { callCommand, errorText, insideProgram } from '../../src/lib/bridge';

export interface BridgeCheckResult {
  /** Whether the page found the program's bridge. */
  inside: boolean;
  /** "ok" when `settings_get_all` gave an object, else what went wrong. */
  settings: string;
  /** The text of the failure of the unknown command `files_lis`. */
  unknown: string;
}

function show(result: BridgeCheckResult): void {
  let box = document.getElementById('bridge-check');
  if (!box) {
    box = document.createElement('pre');
    box.id = 'bridge-check';
    box.style.cssText = 'position:fixed;left:8px;bottom:8px;z-index:99999;margin:0;padding:8px;background:#000;color:#fff;font:12px monospace';
    document.body.append(box);
  }
  box.textContent = `inside: ${result.inside}\nsettings_get_all: ${result.settings}\nfiles_lis: ${result.unknown}`;
}

export async function runBridgeCheck(): Promise<BridgeCheckResult> {
  const result: BridgeCheckResult = { inside: insideProgram, settings: '', unknown: '' };
  try {
    const all = await callCommand('settings_get_all');
    result.settings = all !== null && typeof all === 'object' && !Array.isArray(all) ? 'ok' : `unexpected ${JSON.stringify(all)}`;
  } catch (failure) {
    result.settings = `failed: ${errorText(failure)}`;
  }
  try {
    await callCommand('files_lis');
    result.unknown = 'resolved';
  } catch (failure) {
    result.unknown = errorText(failure);
  }
  show(result);
  return result;
}

declare global {
  interface Window {
    __quibosBridgeCheck?: () => Promise<BridgeCheckResult>;
  }
}

window.__quibosBridgeCheck = runBridgeCheck;
