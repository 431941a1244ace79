// The address parameters of the design preview that shape its sample data.

import type { Json } from '../src/lib/host';

export type PreviewDrive = 'missing' | 'elsewhere' | 'cycle';
/** The API key's sample state: none set up, locked, unlocked, or none set up on a computer without a keyring. */
export type PreviewClaude = 'setup' | 'locked' | 'unlocked' | 'nokeyring';
const CLAUDE_STATES: readonly PreviewClaude[] = ['setup', 'locked', 'unlocked', 'nokeyring'];

export interface PreviewParams {
  /** Settings given as `set.<key>=<value>`; they override the stored ones. */
  settings: Record<string, Json>;
  /** A simulated drive state, or null for a drive that stays connected. */
  drive: PreviewDrive | null;
  /** Simulates a computer low on resources. */
  lowres: boolean;
  /** `claude=<state>`; unlocked when absent. */
  claude: PreviewClaude;
  /**
   * `live` (tests only): the host does not say it is the preview, so the
   * pages run their live model, as inside the program, over the sample answers.
   */
  live: boolean;
}

const SETTING_PREFIX = 'set.';

/** "true" and "false" become flags, a plain decimal number a number; anything else stays text. */
function settingValue(text: string): Json {
  if (text === 'true') return true;
  if (text === 'false') return false;
  if (/^-?\d+(\.\d+)?$/.test(text)) return Number(text);
  return text;
}

export function parsePreviewParams(search: string): PreviewParams {
  const query = new URLSearchParams(search);
  const settings: Record<string, Json> = {};
  for (const [name, value] of query) {
    if (name.startsWith(SETTING_PREFIX) && name.length > SETTING_PREFIX.length) {
      settings[name.slice(SETTING_PREFIX.length)] = settingValue(value);
    }
  }
  const drive = query.get('drive');
  const lowres = query.get('lowres');
  return {
    settings,
    drive: drive === 'missing' || drive === 'elsewhere' || drive === 'cycle' ? drive : null,
    lowres: lowres !== null && lowres !== '0' && lowres !== 'false',
    claude: CLAUDE_STATES.find((state) => state === query.get('claude')) ?? 'unlocked',
    live: query.has('live'),
  };
}
