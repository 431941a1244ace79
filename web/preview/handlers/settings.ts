import type { Json } from '../../src/lib/host';
import type { Handlers } from '../host';
import type { PreviewContext } from '../index';

/** Where the preview keeps its settings in the browser. */
export const PREVIEW_SETTINGS_KEY = 'quibos.preview.settings';

export function settingsHandlers({ params, storage }: PreviewContext): Handlers {
  const stored = (): Record<string, Json> => {
    try {
      const parsed: unknown = JSON.parse(storage.getItem(PREVIEW_SETTINGS_KEY) ?? '{}');
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, Json>) : {};
    } catch {
      return {};
    }
  };
  return {
    settings_get_all: () => ({ ...stored(), ...params.settings }),
    settings_set: ({ key, value }) => {
      const settings = stored();
      settings[String(key)] = (value ?? null) as Json;
      storage.setItem(PREVIEW_SETTINGS_KEY, JSON.stringify(settings));
      return null;
    },
  };
}
