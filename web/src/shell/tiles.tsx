// The pictures of things the user opens: an app's tile, a plugin's icon
// tile, and the letter tile of a host application without an icon.

import { Puzzle } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { pluginAssetUrl } from '../api/plugins';
import type { PluginInfo } from '../api/plugins';
import type { AppManifest } from '../apps/manifest';
import type { LaunchableItem } from './launchable';

function tileStyle(size: number, background: string) {
  return {
    width: `${size}px`,
    height: `${size}px`,
    borderRadius: `${0.28 * size}px`,
    background,
  };
}

/** An app's tile: its gradient, a sheen over the upper half and its white glyph. */
export function AppTile({ app, size }: { app: AppManifest; size: number }) {
  const Icon = app.icon;
  return (
    <span class="q-tile" style={tileStyle(size, `linear-gradient(140deg, ${app.tile[0]}, ${app.tile[1]})`)} aria-hidden="true">
      <Icon size={0.48 * size} color="#ffffff" strokeWidth={2} />
    </span>
  );
}

/** A plugin's icon on the accent gradient; a puzzle glyph when it has none or it does not load. */
export function PluginTile({ plugin, size }: { plugin: PluginInfo | undefined; size: number }) {
  const [failed, setFailed] = useState(false);
  const src = plugin?.icon ? pluginAssetUrl(plugin.id, plugin.icon) : null;
  return (
    <span
      class="q-tile"
      style={tileStyle(size, 'linear-gradient(140deg, rgb(var(--accent)), rgb(var(--accent-deep)))')}
      aria-hidden="true"
    >
      {src && !failed ? (
        <img class="q-tile__image" src={src} alt="" onError={() => setFailed(true)} />
      ) : (
        <Puzzle size={0.48 * size} color="#ffffff" strokeWidth={2} />
      )}
    </span>
  );
}

/** The picture of a launchable item. */
export function ItemPicture({ item, size }: { item: LaunchableItem; size: number }) {
  return item.app ? <AppTile app={item.app} size={size} /> : <PluginTile plugin={item.plugin} size={size} />;
}

const FIRST_HUES = [190, 215, 245, 265, 285, 305, 325, 345] as const;

/** The two hues of a letter tile, from the application id. */
export function letterTileHues(id: string): [number, number] {
  let hash = 0;
  for (let i = 0; i < id.length; i += 1) hash = (Math.imul(hash, 31) + id.charCodeAt(i)) >>> 0;
  const first = FIRST_HUES[hash % 8]!;
  const r = (hash >> 5) % 30;
  return [first, (first + 25 + r) % 360];
}

/** The letter of a letter tile: the trimmed name's first character in upper case, "?" for none. */
export function tileLetter(name: string): string {
  const [first] = name.trim();
  return first === undefined ? '?' : first.toUpperCase();
}

/** A host application without an icon: its first letter on a gradient made from its id. */
export function LetterTile({ id, name, size }: { id: string; name: string; size: number }) {
  const [first, second] = letterTileHues(id);
  return (
    <span
      class="q-tile q-tile--letter"
      style={{
        ...tileStyle(size, `linear-gradient(140deg, hsl(${first}, 72%, 60%), hsl(${second}, 62%, 36%))`),
        fontSize: `${0.42 * size}px`,
      }}
      aria-hidden="true"
    >
      {tileLetter(name)}
    </span>
  );
}
