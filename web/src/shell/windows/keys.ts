// The setting key a window's bounds are saved under.

/** The longest setting key the settings store takes. */
export const SETTING_KEY_LIMIT = 128;
/** What a shortened key keeps of its beginning, before "-" and the 16 hex digits of its hash. */
const SHORTENED_PREFIX = SETTING_KEY_LIMIT - 17;

const FNV_OFFSET = 0xcbf29ce484222325n;
const FNV_PRIME = 0x100000001b3n;
const MASK_64 = 0xffffffffffffffffn;

/** The 64-bit FNV-1a hash of the text's UTF-8 bytes, as 16 lower-case hex digits. */
export function fnv1a64(text: string): string {
  let hash = FNV_OFFSET;
  for (const byte of new TextEncoder().encode(text)) {
    hash = ((hash ^ BigInt(byte)) * FNV_PRIME) & MASK_64;
  }
  return hash.toString(16).padStart(16, '0');
}

/**
 * `window.{key}` as a setting key: every code point other than an ASCII
 * letter, digit, ".", "_" or "-" becomes one "_". A result longer than the
 * settings store takes keeps its first 111 characters, "-" and the hash of
 * the whole sanitised key, so long plugin keys stay distinct and savable.
 */
export function windowSettingKey(key: string): string {
  let out = '';
  for (const point of `window.${key}`) out += /^[A-Za-z0-9._-]$/.test(point) ? point : '_';
  if (out.length <= SETTING_KEY_LIMIT) return out;
  return `${out.slice(0, SHORTENED_PREFIX)}-${fnv1a64(out)}`;
}
