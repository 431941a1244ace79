// Plugin pages in sandboxed frames: a panel in its desktop window, and the
// invisible background pages of the plugins whose tools have been run.

import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { pluginAssetUrl } from '../api/plugins';
import type { Json } from '../lib/host';
import { pluginIsOn, pluginStore, type PluginStore } from '../shell/plugins';
import { PLUGIN_FRAME_ALLOW, pluginHost, type PluginFrameRecord, type PluginHost } from './host';

export interface PluginFrameProps {
  pluginId: string;
  entry: string;
  kind: 'panel' | 'background';
  winId?: string;
  launch?: Json;
  title: string;
  /** Called when the user clicked into the page (the desktop page lost the focus to this frame). */
  onActivate?: () => void;
  host?: PluginHost;
}

export function PluginFrame({ pluginId, entry, kind, winId, launch = null, title, onActivate, host = pluginHost }: PluginFrameProps) {
  const element = useRef<HTMLIFrameElement>(null);
  const record = useRef<PluginFrameRecord | null>(null);

  // Registered in the task that inserts the frame, so that no message of
  // its page can come before the host knows the frame.
  useLayoutEffect(() => {
    const el = element.current;
    if (!el) return undefined;
    const frame: PluginFrameRecord = { el, ready: false, pluginId, kind, ...(winId ? { winId } : {}), launch };
    record.current = frame;
    host.register(frame);
    return () => {
      host.unregister(frame);
      record.current = null;
    };
    // The launch context is handed over below; a new one does not remount the frame.
  }, [host, pluginId, kind, winId, entry]);

  useEffect(() => {
    const frame = record.current;
    if (frame && frame.launch !== launch) host.relaunch(frame, launch);
  }, [host, launch]);

  useEffect(() => {
    if (!onActivate) return undefined;
    const blurred = () => {
      if (document.activeElement === element.current) onActivate();
    };
    window.addEventListener('blur', blurred);
    return () => window.removeEventListener('blur', blurred);
  }, [onActivate]);

  return (
    <iframe
      ref={element}
      class="plugin-frame"
      title={title}
      src={pluginAssetUrl(pluginId, entry)}
      sandbox="allow-scripts"
      referrerpolicy="no-referrer"
      allow={PLUGIN_FRAME_ALLOW}
      style={{ border: 'none', width: '100%', height: '100%', display: 'block' }}
    />
  );
}

/** The background pages of the running plugins the host wants, out of sight. */
export function BackgroundPages({ plugins = pluginStore, host = pluginHost }: { plugins?: PluginStore; host?: PluginHost }) {
  const wanted = host.wanted.value;
  const running = plugins.plugins.value.filter((p) => wanted.includes(p.id) && pluginIsOn(p) && p.background);
  return (
    <div
      aria-hidden="true"
      style={{ position: 'fixed', left: '-10px', top: '-10px', width: '1px', height: '1px', opacity: 0, pointerEvents: 'none', overflow: 'hidden' }}
    >
      {running.map((p) => (
        <PluginFrame key={p.id} pluginId={p.id} entry={p.background!} kind="background" title={`${p.name} (background)`} host={host} />
      ))}
    </div>
  );
}
