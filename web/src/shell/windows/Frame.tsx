// A window on the desktop: its frame, title bar, resize handles and the
// app page it hosts, contained so that a page that fails takes no other
// window with it.

import { computed, effect, signal, useComputed } from '@preact/signals';
import { Maximize2, Minimize2, Minus, X } from 'lucide-preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { AppContext, AppManifest, Size } from '../../apps/manifest';
import { Badge, Button } from '../../lib/controls';
import { errorText } from '../../lib/bridge';
import type { Disposable } from '../../lib/disposables';
import type { Json } from '../../lib/host';
import { PluginFrame } from '../../plugin-host/PluginFrame';
import { pluginIsOn, pluginStore, type PluginStore } from '../plugins';
import { appRegistry } from '../registry';
import { AppTile, PluginTile } from '../tiles';
import {
  MoveGesture,
  PLUGIN_MIN_SIZE,
  RESIZE_EDGES,
  TOP_BAR_HEIGHT,
  resizeBounds,
  workArea,
  type Point,
  type ResizeEdge,
} from './geometry';
import { PLUGIN_APP_ID, windowStore, type WindowProps, type WindowRecord, type WindowStore } from './store';

export const frameTexts = {
  crashed: (title: string) => `${title} ran into a problem`,
  reload: 'Reload app',
  consoleCrash: (title: string) => `[${title}] crashed`,
  plugin: 'Plugin',
  pluginTooltip: 'Runs in a sandbox with only the permissions you allowed',
  pluginOff: 'This plugin is turned off or was removed. Turn it on in Settings › Plugins.',
  minimize: 'Minimize',
  maximize: 'Maximize',
  restore: 'Restore',
  close: 'Close',
};

/** The window whose move or resize runs, if any. */
export const gestureWindow = signal<string | null>(null);

/** What a window shows in its title bar and anywhere else it is named. */
export function windowTitle(record: Pick<WindowRecord, 'appId' | 'title'>): string {
  if (record.appId === PLUGIN_APP_ID) return record.title || frameTexts.plugin;
  return appRegistry.get(record.appId)?.title ?? record.appId;
}

function areaPoint(event: PointerEvent): Point {
  return { x: event.clientX, y: event.clientY - TOP_BAR_HEIGHT };
}

/**
 * Follows one pointer from its press until it is released: `onMove` for
 * each move, `onEnd` at the release. The frame's transitions are off meanwhile.
 */
function followPointer(press: PointerEvent, windowId: string, onMove: (event: PointerEvent) => void, onEnd: () => void): void {
  press.preventDefault();
  const capturing = press.currentTarget as Element | null;
  try {
    capturing?.setPointerCapture(press.pointerId);
  } catch {
    // A pointer the page made up cannot be captured; the window still hears it.
  }
  gestureWindow.value = windowId;
  const move = (event: PointerEvent) => {
    if (event.pointerId === press.pointerId) onMove(event);
  };
  const end = (event: PointerEvent) => {
    if (event.pointerId !== press.pointerId) return;
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', end);
    window.removeEventListener('pointercancel', end);
    gestureWindow.value = null;
    onEnd();
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', end);
  window.addEventListener('pointercancel', end);
}

/** The failure of a page, in place of the page. */
function CrashView({ title, error, onReload }: { title: string; error: unknown; onReload: () => void }) {
  return (
    <div class="wf-crash" role="alert">
      <div class="wf-crash__title">{frameTexts.crashed(title)}</div>
      <pre class="wf-crash__error">{errorText(error)}</pre>
      <Button variant="primary" onClick={onReload}>
        {frameTexts.reload}
      </Button>
    </div>
  );
}

const NO_PROPS: WindowProps = Object.freeze({});

/** Mounts an app page into the window's content and contains its failures. */
export function AppHost({ id, manifest, store = windowStore }: { id: string; manifest: AppManifest; store?: WindowStore }) {
  const ref = useRef<HTMLDivElement>(null);
  const [crash, setCrash] = useState<{ error: unknown } | null>(null);
  const [generation, setGeneration] = useState(0);
  const props = useMemo(() => computed(() => store.windows.value.find((w) => w.id === id)?.props ?? NO_PROPS), [id, store]);
  useLayoutEffect(() => {
    const root = ref.current;
    if (crash || !root) return;
    let live = true;
    let mounted: Disposable | null = null;
    const context: AppContext = {
      windowId: id,
      props,
      crashed: (error, componentStack) => {
        if (!live) return;
        live = false;
        console.error(frameTexts.consoleCrash(manifest.title), error, componentStack ?? '');
        setCrash({ error });
      },
    };
    try {
      mounted = manifest.mount(root, context);
    } catch (failure) {
      context.crashed(failure);
    }
    return () => {
      live = false;
      try {
        mounted?.dispose();
      } catch (failure) {
        console.error(frameTexts.consoleCrash(manifest.title), failure);
      }
    };
  }, [crash, generation, id, manifest, props]);
  if (crash) {
    return (
      <CrashView
        title={manifest.title}
        error={crash.error}
        onReload={() => {
          setCrash(null);
          setGeneration((n) => n + 1);
        }}
      />
    );
  }
  return <div class="wf-page" ref={ref} key={generation} />;
}

/** A plugin window's content: the panel, or why there is none. */
function PluginContent({ id, store, plugins }: { id: string; store: WindowStore; plugins: PluginStore }) {
  const record = () => store.windows.value.find((w) => w.id === id);
  const pluginId = useComputed(() => String(record()?.props.pluginId ?? '')).value;
  const panelId = useComputed(() => String(record()?.props.panelId ?? '')).value;
  const title = useComputed(() => windowTitle(record() ?? { appId: PLUGIN_APP_ID })).value;
  const launchCount = useComputed(() => record()?.props.launch).value;
  const context = useComputed(() => record()?.props.context).value;
  // A new object for every open, so that opening the panel again counts as a new launch.
  const launch = useMemo(
    () => ({ panel: panelId, ...(context && typeof context === 'object' ? (context as Record<string, Json>) : {}) }) as Json,
    [panelId, context, launchCount],
  );
  const plugin = plugins.plugins.value.find((p) => p.id === pluginId);
  const panel = plugin && pluginIsOn(plugin) ? plugin.panels.find((p) => p.id === panelId) : undefined;
  if (!panel) return <div class="wf-message">{frameTexts.pluginOff}</div>;
  return (
    <PluginFrame
      pluginId={pluginId}
      entry={panel.entry}
      kind="panel"
      winId={id}
      launch={launch}
      title={title}
      onActivate={() => store.focus(id)}
    />
  );
}

function minSizeOf(record: WindowRecord): Size {
  return appRegistry.get(record.appId)?.minSize ?? PLUGIN_MIN_SIZE;
}

function applyFrameStyle(element: HTMLElement, record: WindowRecord, focused: boolean, moving: boolean): void {
  const style = element.style;
  style.zIndex = String(record.z);
  if (record.maximized) {
    style.left = '0px';
    style.top = '0px';
    style.width = '100%';
    style.height = 'calc(100% - 96px)';
  } else {
    style.left = `${record.x}px`;
    style.top = `${record.y}px`;
    style.width = `${record.w}px`;
    style.height = `${record.h}px`;
  }
  // A minimised window stays in the page, out of reach of the pointer and the keyboard.
  element.inert = record.minimized;
  const classes = element.classList;
  classes.toggle('is-focused', focused);
  classes.toggle('is-minimized', record.minimized);
  classes.toggle('is-maximized', record.maximized);
  classes.toggle('is-moving', moving);
}

export interface WindowFrameProps {
  id: string;
  store?: WindowStore;
  plugins?: PluginStore;
}

export function WindowFrame({ id, store = windowStore, plugins = pluginStore }: WindowFrameProps) {
  const frame = useRef<HTMLDivElement>(null);
  const record = useComputed(() => store.windows.value.find((w) => w.id === id));
  const maximized = useComputed(() => record.value?.maximized ?? false);
  const title = useComputed(() => (record.value ? windowTitle(record.value) : ''));
  const anyGesture = useComputed(() => gestureWindow.value !== null);

  // Position, size, stacking and state are written to the element as soon
  // as the record changes, so a drag moves the frame in the same task.
  useLayoutEffect(
    () =>
      effect(() => {
        const current = record.value;
        const element = frame.current;
        if (current && element) {
          applyFrameStyle(element, current, store.focusedId.value === id, gestureWindow.value === id);
        }
      }),
    [id, record, store],
  );

  const initial = record.peek();
  if (!initial) return null;
  const isPlugin = initial.appId === PLUGIN_APP_ID;
  const manifest = appRegistry.get(initial.appId);

  const onFramePress = () => {
    if (store.focusedId.peek() !== id) store.focus(id);
  };

  const onTitlePress = (event: PointerEvent) => {
    if (event.button !== 0) return;
    if ((event.target as Element | null)?.closest('button')) return;
    store.focus(id);
    const current = store.get(id);
    if (!current) return;
    const gesture = new MoveGesture(current, areaPoint(event), workArea());
    followPointer(
      event,
      id,
      (move) => {
        const step = gesture.move(areaPoint(move));
        if (step) store.update(id, step);
      },
      () => store.persistBounds(id),
    );
  };

  const onEdgePress = (edge: ResizeEdge) => (event: PointerEvent) => {
    if (event.button !== 0) return;
    event.stopPropagation();
    store.focus(id);
    const current = store.get(id);
    if (!current || current.maximized) return;
    const start = { x: current.x, y: current.y, w: current.w, h: current.h };
    const min = minSizeOf(current);
    followPointer(
      event,
      id,
      (move) => {
        const dx = move.clientX - event.clientX;
        const dy = move.clientY - event.clientY;
        store.update(id, resizeBounds(edge, start, dx, dy, min, workArea()));
      },
      () => store.persistBounds(id),
    );
  };

  const onTitleDoubleClick = (event: MouseEvent) => {
    if ((event.target as Element | null)?.closest('button')) return;
    store.toggleMaximize(id);
  };

  return (
    <div
      ref={frame}
      class={`wf ${isPlugin ? 'wf--plugin' : ''}`}
      data-window-id={id}
      data-window-key={initial.key}
      role="dialog"
      aria-label={title.value}
      onPointerDownCapture={onFramePress}
    >
      <div class="wf-titlebar" onPointerDown={onTitlePress} onDblClick={onTitleDoubleClick}>
        <span class="wf-titlebar__icon">
          {manifest ? (
            <AppTile app={manifest} size={20} />
          ) : (
            <PluginTile plugin={plugins.find(String(initial.props.pluginId))} size={20} />
          )}
        </span>
        <span class="wf-titlebar__title">{title.value}</span>
        {isPlugin && (
          <span class="wf-titlebar__badge" title={frameTexts.pluginTooltip}>
            <Badge tone="accent">{frameTexts.plugin}</Badge>
          </span>
        )}
        <span class="wf-titlebar__buttons">
          <button
            type="button"
            class="wf-button"
            aria-label={frameTexts.minimize}
            title={frameTexts.minimize}
            onClick={() => store.minimize(id)}
          >
            <Minus size={14} />
          </button>
          <button
            type="button"
            class="wf-button"
            aria-label={maximized.value ? frameTexts.restore : frameTexts.maximize}
            title={maximized.value ? frameTexts.restore : frameTexts.maximize}
            onClick={() => store.toggleMaximize(id)}
          >
            {maximized.value ? <Minimize2 size={13} /> : <Maximize2 size={13} />}
          </button>
          <button
            type="button"
            class="wf-button wf-button--close"
            aria-label={frameTexts.close}
            title={frameTexts.close}
            onClick={() => void store.requestClose(id)}
          >
            <X size={14} />
          </button>
        </span>
      </div>
      <div class="wf-content">
        {manifest ? (
          <AppHost id={id} manifest={manifest} store={store} />
        ) : (
          <PluginContent id={id} store={store} plugins={plugins} />
        )}
        {isPlugin && anyGesture.value && <div class="wf-cover" />}
      </div>
      {!maximized.value &&
        RESIZE_EDGES.map((edge) => <div key={edge} class={`wf-resize wf-resize--${edge}`} onPointerDown={onEdgePress(edge)} />)}
    </div>
  );
}

/** Every window of the store, in creation order. */
export function WindowLayer({ store = windowStore, plugins = pluginStore }: { store?: WindowStore; plugins?: PluginStore }) {
  const ids = useComputed(() => store.windows.value.map((w) => w.id).join('\n'));
  const list = ids.value === '' ? [] : ids.value.split('\n');
  return (
    <div class="window-layer">
      {list.map((id) => (
        <WindowFrame key={id} id={id} store={store} plugins={plugins} />
      ))}
    </div>
  );
}
