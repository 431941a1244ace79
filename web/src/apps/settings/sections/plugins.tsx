// The Plugins section: the installed plugins as cards with their switch,
// permissions and uninstall; the example plugins offered for review; a
// path to review; and the review dialog that comes before every install or
// update. Every text a plugin brings (names, descriptions, titles,
// commands) is shown as text, and icons only as images.

import { useEffect, useRef, useState } from 'preact/hooks';
import { AppWindow, FileText, LoaderCircle, Sparkles, SquareTerminal } from 'lucide-preact';
import { pluginsCommands, type PluginInfo, type PluginPermissionInfo, type PluginReview } from '../../../api/plugins';
import { errorText } from '../../../lib/bridge';
import { Badge, Button, EmptyState, Modal, NoticeBox, SectionHeading, Switch, type BadgeTone } from '../../../lib/controls';
import { formatBytes } from '../../../lib/format';
import { pluginHost } from '../../../plugin-host/host';
import { openPluginPanel } from '../../../shell/launchable';
import { showNotification } from '../../../shell/notifications';
import { pluginIsOn, pluginStore } from '../../../shell/plugins';
import { PluginTile } from '../../../shell/tiles';
import { SectionHead, Shimmer } from './common';
import './plugins.css';

export const pluginsTexts = {
  title: 'Plugins',
  subtitle: 'Add tools, panels and Claude abilities — each only with the permissions you allow.',
  sandbox:
    'Plugins run in a sandbox: no internet, no access to your files, terminal or the rest of QuibOS — except what you allow below. You review every permission before installing, can change them any time, and everything a plugin does with Claude or your files is listed in Activity.',
  installed: 'Installed',
  installedCount: (n: number) => `${n} installed`,
  noPlugins: 'No plugins yet',
  noPluginsText: 'Try one of the examples below. They show what plugins can do and are safe to remove.',
  examples: 'Examples included with QuibOS',
  allInstalled: 'All the examples are installed.',
  updateTo: (version: string) => `update to ${version}`,
  reviewInstall: 'Review & install',
  fromFile: 'Install from a file',
  fromFileBefore: 'A plugin is a folder (or .zip) with a ',
  manifestName: 'manifest.json',
  fromFileAfter:
    '. In Files, right-click it and choose “Install as plugin”, or paste its location here. Only install plugins from people you trust.',
  pathPlaceholder: '/media/you/QUIBOS/QuibOS/files/Downloads/my-plugin.zip',
  review: 'Review',
  footer: 'Writing your own? The plugin guide (docs/PLUGINS.md on your drive) explains the manifest, permissions and the quibos API.',
  // The review dialog.
  installTitle: (name: string) => `Install ${name}?`,
  updateTitle: (name: string) => `Update ${name}`,
  version: (version: string) => `version ${version}`,
  byAuthor: (author: string) => ` · by ${author}`,
  notBundled: "This plugin didn't come with QuibOS. Install it only if you trust where it came from.",
  asksTo: 'It asks to',
  leaveOff: "Anything you leave off simply won't work in the plugin; you can change this later.",
  adds: 'It adds',
  cancel: 'Cancel',
  install: 'Install',
  update: 'Update',
  installed_: (name: string) => `${name} installed`,
  findIt: 'Find it in the Launcher and Applications.',
  ready: "It's ready to use.",
  // Permissions and features.
  risk: { low: 'low risk', medium: 'medium risk', high: 'high risk' } as Record<string, string>,
  newPermission: 'new',
  allow: (title: string) => `Allow: ${title}`,
  noPermissions: 'This plugin asks for no permissions.',
  window: (title: string) => `Window: ${title}`,
  tool: (name: string, description: string) => `Claude tool: ${name} — ${description}`,
  fileAction: (title: string) => `Files action: ${title}`,
  snippet: (title: string, command: string) => `Terminal snippet: ${title} — ${command}`,
  // The cards.
  example: 'example',
  open: 'Open',
  turnOff: (name: string) => `Turn ${name} off`,
  turnOn: (name: string) => `Turn ${name} on`,
  details: 'Details and permissions',
  reviewNote: "This version asks for permissions you haven't reviewed yet. It stays off until you save your choices.",
  saveAndTurnOn: 'Save and turn on',
  savePermissions: 'Save permissions',
  uses: (size: string) => `Uses ${size} on the drive`,
  plusData: (size: string) => `, plus ${size} of saved data`,
  uninstallMore: 'Uninstall…',
  deleteData: 'Also delete its saved data and its folder in My files',
  uninstall: (name: string) => `Uninstall ${name}`,
  keep: 'Keep it',
  working: 'Working',
};

const t = pluginsTexts;

const RISK_TONES: Record<string, BadgeTone> = { low: 'good', medium: 'warn', high: 'bad' };

/** The status badge of an installed plugin: its words and tone. */
export function statusBadge(status: string): { label: string; tone: BadgeTone } {
  switch (status) {
    case 'enabled':
      return { label: 'On', tone: 'good' };
    case 'disabled':
      return { label: 'Off', tone: 'neutral' };
    case 'review':
      return { label: 'Needs your review', tone: 'warn' };
    case 'invalid':
      return { label: 'Problem', tone: 'bad' };
    case 'update':
      return { label: 'Update', tone: 'accent' };
    default:
      return { label: 'New', tone: 'accent' };
  }
}

/** The extensions shown after a file action's title: its first six, each with a dot. */
export function fileActionLine(title: string, extensions: readonly string[]): string {
  const shown = extensions.slice(0, 6).map((e) => `.${e}`);
  return shown.length ? `${t.fileAction(title)} (${shown.join(', ')})` : t.fileAction(title);
}

/** What a plugin adds, one line each: its windows, Claude tools, Files actions and Terminal snippets. */
export function featureLines(plugin: PluginInfo): { kind: 'window' | 'tool' | 'file' | 'snippet'; text: string }[] {
  return [
    ...plugin.panels.map((p) => ({ kind: 'window' as const, text: t.window(p.title) })),
    ...(plugin.tools ?? []).map((tool) => ({ kind: 'tool' as const, text: t.tool(tool.name, tool.description) })),
    ...(plugin.fileActions ?? []).map((a) => ({ kind: 'file' as const, text: fileActionLine(a.title, a.extensions) })),
    ...(plugin.terminalSnippets ?? []).map((s) => ({ kind: 'snippet' as const, text: t.snippet(s.title, s.command) })),
  ];
}

/** The permission ids a fresh review switches on: every one that isn't high risk. */
export function initialReviewSwitches(permissions: readonly PluginPermissionInfo[]): Set<string> {
  return new Set(permissions.filter((p) => p.risk !== 'high').map((p) => p.id));
}

/** The switched-on ids in the plugin's own order. */
function chosen(permissions: readonly PluginPermissionInfo[], on: ReadonlySet<string>): string[] {
  return permissions.filter((p) => on.has(p.id)).map((p) => p.id);
}

function Spinner() {
  return (
    <span class="q-spinner" role="status" aria-label={t.working}>
      <LoaderCircle size={14} aria-hidden="true" />
    </span>
  );
}

/** A review's icon: the data address it came with, as an image only. */
function ReviewIcon({ src, size }: { src: string | null; size: number }) {
  const [failed, setFailed] = useState(false);
  if (!src || failed) return <PluginTile plugin={undefined} size={size} />;
  return <img class="plugins-icon" src={src} alt="" width={size} height={size} onError={() => setFailed(true)} />;
}

function PermissionList({
  permissions,
  on,
  disabled,
  onToggle,
}: {
  permissions: readonly PluginPermissionInfo[];
  on: ReadonlySet<string>;
  disabled: boolean;
  onToggle: (id: string, value: boolean) => void;
}) {
  if (permissions.length === 0) return <p class="plugins-muted">{t.noPermissions}</p>;
  return (
    <ul class="plugins-permissions">
      {permissions.map((p) => (
        <li key={p.id} class="plugins-permission" data-permission={p.id}>
          <div class="plugins-permission__text">
            <div class="plugins-permission__title">
              <span>{p.title}</span>
              <Badge tone={RISK_TONES[p.risk] ?? 'bad'}>{t.risk[p.risk] ?? p.risk}</Badge>
              {p.new && <Badge tone="accent">{t.newPermission}</Badge>}
            </div>
            <div class="plugins-permission__description">{p.description}</div>
          </div>
          <Switch label={t.allow(p.title)} checked={on.has(p.id)} disabled={disabled} onChange={(value) => onToggle(p.id, value)} />
        </li>
      ))}
    </ul>
  );
}

const FEATURE_GLYPHS = { window: AppWindow, tool: Sparkles, file: FileText, snippet: SquareTerminal };

function FeatureList({ plugin }: { plugin: PluginInfo }) {
  const lines = featureLines(plugin);
  if (lines.length === 0) return null;
  return (
    <ul class="plugins-features">
      {lines.map((line, index) => {
        const Glyph = FEATURE_GLYPHS[line.kind];
        return (
          <li key={index} class="plugins-feature">
            <Glyph size={14} aria-hidden="true" />
            <span>{line.text}</span>
          </li>
        );
      })}
    </ul>
  );
}

/** An open review and where it was started: a path is never trusted as an example, whatever its id. */
interface OpenReview {
  review: PluginReview;
  fromPath: boolean;
}

function ReviewDialog({ open, onInstalled, onClose }: { open: OpenReview; onInstalled: (plugin: PluginInfo) => void; onClose: () => void }) {
  const { review, fromPath } = open;
  const plugin = review.plugin;
  const permissions = plugin.permissions ?? [];
  const [on, setOn] = useState(() => initialReviewSwitches(permissions));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const update = review.installedVersion !== null;

  const install = async () => {
    setBusy(true);
    setError(null);
    try {
      onInstalled(await pluginsCommands.install<PluginInfo>(review.token, chosen(permissions, on)));
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
    }
  };
  const cancel = () => {
    if (busy) return;
    onClose();
  };
  return (
    <Modal
      title={update ? t.updateTitle(plugin.name) : t.installTitle(plugin.name)}
      glyph={<ReviewIcon src={review.iconData} size={36} />}
      width={600}
      onClose={cancel}
      actions={
        <>
          <Button variant="ghost" onClick={cancel} disabled={busy}>
            {t.cancel}
          </Button>
          <Button variant="primary" onClick={() => void install()} disabled={busy} icon={busy ? <Spinner /> : undefined}>
            {update ? t.update : t.install}
          </Button>
        </>
      }
    >
      <div class="plugins-review">
        <p class="plugins-review__version">
          {update ? `${review.installedVersion ?? ''} → ${plugin.version ?? ''}` : t.version(plugin.version ?? '')}
          {plugin.author ? t.byAuthor(plugin.author) : ''}
        </p>
        {plugin.description && <p class="plugins-review__description">{plugin.description}</p>}
        {(fromPath || plugin.bundled !== true) && <NoticeBox tone="warn">{t.notBundled}</NoticeBox>}
        <SectionHeading title={t.asksTo} />
        <PermissionList
          permissions={permissions}
          on={on}
          disabled={busy}
          onToggle={(id, value) =>
            setOn((current) => {
              const next = new Set(current);
              if (value) next.add(id);
              else next.delete(id);
              return next;
            })
          }
        />
        <p class="plugins-muted">{t.leaveOff}</p>
        {featureLines(plugin).length > 0 && (
          <>
            <SectionHeading title={t.adds} />
            <FeatureList plugin={plugin} />
          </>
        )}
        {error !== null && (
          <p class="plugins-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </Modal>
  );
}

function grantedIds(plugin: PluginInfo): Set<string> {
  return new Set((plugin.permissions ?? []).filter((p) => p.granted).map((p) => p.id));
}

function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  return a.size === b.size && [...a].every((id) => b.has(id));
}

/** The drive line of a card: the plugin's size and, when it keeps any, its saved data. */
export function usageLine(sizeBytes: number | undefined, storageBytes: number | undefined): string {
  const plus = storageBytes !== undefined && storageBytes > 0 ? t.plusData(formatBytes(storageBytes)) : '';
  return `${t.uses(formatBytes(sizeBytes ?? null))}${plus}.`;
}

function PluginCard({ plugin }: { plugin: PluginInfo }) {
  const review = plugin.status === 'review';
  const permissions = plugin.permissions ?? [];
  const [expanded, setExpanded] = useState(review);
  const [on, setOn] = useState(() => grantedIds(plugin));
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleteData, setDeleteData] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // A new record of the plugin resets the switches to what it was granted.
  useEffect(() => setOn(grantedIds(plugin)), [plugin]);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  const setEnabled = (enabled: boolean) =>
    run(async () => {
      pluginStore.put(await pluginsCommands.setEnabled<PluginInfo>(plugin.id, enabled));
      if (!enabled) pluginHost.stopPluginPages(plugin.id);
    });
  const granted = grantedIds(plugin);
  const changed = !sameSet(on, granted);
  const canSave = changed || review;
  const save = () =>
    run(async () => {
      const next = await pluginsCommands.setPermissions<PluginInfo>(plugin.id, chosen(permissions, on), review ? true : plugin.enabled);
      const revoked = [...granted].some((id) => !on.has(id));
      pluginStore.put(next);
      // No open page of the plugin keeps a permission it has just lost.
      if (revoked) pluginHost.stopPluginPages(plugin.id);
    });
  const uninstall = () =>
    run(async () => {
      await pluginsCommands.uninstall(plugin.id, deleteData);
      pluginHost.stopPluginPages(plugin.id);
      pluginStore.remove(plugin.id);
    });
  const badge = statusBadge(plugin.status);
  const showSwitch = plugin.status !== 'invalid' && !review;

  return (
    <article class="plugins-card" data-plugin-id={plugin.id}>
      <header class="plugins-card__head">
        <PluginTile plugin={plugin} size={40} />
        <div class="plugins-card__text">
          <div class="plugins-card__title">
            <span class="plugins-card__name">{plugin.name}</span>
            <span class="plugins-card__version">
              {plugin.version ?? ''}
              {plugin.author ? ` · ${plugin.author}` : ''}
            </span>
            <Badge tone={badge.tone}>{badge.label}</Badge>
            {plugin.bundled === true && <Badge>{t.example}</Badge>}
          </div>
          <div class={plugin.status === 'invalid' ? 'plugins-card__line plugins-error' : 'plugins-card__line'}>
            {plugin.status === 'invalid' ? (plugin.error ?? '') : (plugin.description ?? '')}
          </div>
        </div>
        <div class="plugins-card__actions">
          {busy && <Spinner />}
          {pluginIsOn(plugin) && plugin.panels.length > 0 && (
            <Button disabled={busy} onClick={() => void openPluginPanel(plugin.id)}>
              {t.open}
            </Button>
          )}
          {showSwitch && (
            <Switch
              label={plugin.enabled ? t.turnOff(plugin.name) : t.turnOn(plugin.name)}
              checked={plugin.enabled}
              disabled={busy}
              onChange={(value) => void setEnabled(value)}
            />
          )}
        </div>
      </header>
      <Button variant="ghost" class="plugins-card__toggle" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
        {t.details}
      </Button>
      {expanded && (
        <div class="plugins-card__details">
          {review && <NoticeBox tone="warn">{t.reviewNote}</NoticeBox>}
          <PermissionList
            permissions={permissions}
            on={on}
            disabled={busy}
            onToggle={(id, value) =>
              setOn((current) => {
                const next = new Set(current);
                if (value) next.add(id);
                else next.delete(id);
                return next;
              })
            }
          />
          <div class="plugins-card__save">
            <Button variant={canSave ? 'primary' : 'subtle'} disabled={!canSave || busy} onClick={() => void save()}>
              {review ? t.saveAndTurnOn : t.savePermissions}
            </Button>
            <span class="plugins-muted">{usageLine(plugin.sizeBytes, plugin.storageBytes)}</span>
          </div>
          <FeatureList plugin={plugin} />
          {confirming ? (
            <div class="plugins-card__confirm">
              <label class="plugins-check">
                <input type="checkbox" checked={deleteData} disabled={busy} onChange={(event) => setDeleteData(event.currentTarget.checked)} />
                <span>{t.deleteData}</span>
              </label>
              <Button variant="danger" disabled={busy} onClick={() => void uninstall()}>
                {t.uninstall(plugin.name)}
              </Button>
              <Button variant="ghost" disabled={busy} onClick={() => setConfirming(false)}>
                {t.keep}
              </Button>
            </div>
          ) : (
            <Button variant="ghost" disabled={busy} onClick={() => setConfirming(true)}>
              {t.uninstallMore}
            </Button>
          )}
        </div>
      )}
      {error !== null && (
        <p class="plugins-error" role="alert">
          {error}
        </p>
      )}
    </article>
  );
}

/** Which review is being started: an example plugin's id, or the path field. */
type Starting = { example: string } | 'path' | null;

/** Asks for a review to start: a path and the number that changes on every request. */
export interface ReviewRequest {
  path: string;
  nonce: unknown;
}

export function PluginsSection({ request, onRequestTaken }: { request?: ReviewRequest | null; onRequestTaken?: (nonce: unknown) => void }) {
  const [examples, setExamples] = useState<PluginReview[] | null>(null);
  const [open, setOpen] = useState<OpenReview | null>(null);
  const [path, setPath] = useState('');
  const [starting, setStarting] = useState<Starting>(null);
  const [error, setError] = useState<string | null>(null);
  const plugins = pluginStore.plugins.value;
  // The example reviews staged for this list and the one in the dialog, for discarding what is superseded.
  const staged = useRef<string[]>([]);
  const openToken = useRef<string | null>(null);
  const live = useRef(true);

  /** Lets go of staged example reviews: every one but the review open in the dialog. */
  const discardStaged = (tokens: readonly string[]) => {
    for (const token of tokens) if (token !== openToken.current) void pluginsCommands.discard(token).catch(() => undefined);
  };

  const loadExamples = async () => {
    let list: PluginReview[] = [];
    try {
      const answer = await pluginsCommands.available<PluginReview[]>();
      list = Array.isArray(answer) ? answer : [];
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
    const superseded = staged.current;
    staged.current = list.map((r) => r.token);
    discardStaged(superseded);
    if (!live.current) {
      discardStaged(staged.current);
      staged.current = [];
      return;
    }
    setExamples(list);
  };

  const startReview = async (which: Exclude<Starting, null>, begin: () => Promise<PluginReview>) => {
    setStarting(which);
    setError(null);
    try {
      const review = await begin();
      if (!live.current) {
        void pluginsCommands.discard(review.token).catch(() => undefined);
        return;
      }
      openToken.current = review.token;
      setOpen({ review, fromPath: which === 'path' });
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setStarting(null);
    }
  };
  const reviewPath = (text: string) => {
    const trimmed = text.trim();
    if (trimmed === '' || starting !== null) return;
    void startReview('path', () => pluginsCommands.review<PluginReview>(trimmed));
  };

  useEffect(() => {
    live.current = true;
    void pluginStore.load();
    void loadExamples();
    return () => {
      live.current = false;
      // Closing the section closes the dialog, and every staged review goes with it.
      openToken.current = null;
      discardStaged(staged.current);
      staged.current = [];
    };
  }, []);

  // A path handed over with a new request number goes into the field and its review starts at once.
  useEffect(() => {
    if (!request || request.path === '') return;
    onRequestTaken?.(request.nonce);
    setPath(request.path);
    reviewPath(request.path);
  }, [request?.nonce]);

  const closeDialog = () => {
    const current = open;
    setOpen(null);
    openToken.current = null;
    if (current) void pluginsCommands.discard(current.review.token).catch(() => undefined);
  };
  // An installed review is gone from the staging; only the example list is staged anew.
  const installed = (plugin: PluginInfo) => {
    setOpen(null);
    openToken.current = null;
    pluginStore.put(plugin);
    void loadExamples();
    showNotification(t.installed_(plugin.name), plugin.panels.length > 0 ? t.findIt : t.ready, 'success');
  };

  const anyStarting = starting !== null;
  return (
    <div class="plugins-section">
      <SectionHead title={t.title} subtitle={t.subtitle} />
      <NoticeBox tone="good">{t.sandbox}</NoticeBox>
      {error !== null && <NoticeBox tone="bad">{error}</NoticeBox>}

      <SectionHeading title={t.installed} aside={t.installedCount(plugins.length)} />
      {plugins.length === 0 ? (
        <EmptyState title={t.noPlugins} text={t.noPluginsText} />
      ) : (
        <div class="plugins-cards">
          {plugins.map((plugin) => (
            <PluginCard key={plugin.id} plugin={plugin} />
          ))}
        </div>
      )}

      <SectionHeading title={t.examples} />
      {examples === null ? (
        <Shimmer height={120} />
      ) : examples.length === 0 ? (
        <p class="plugins-muted">{t.allInstalled}</p>
      ) : (
        <div class="plugins-examples">
          {examples.map((example) => (
            <ExampleTile
              key={example.token}
              example={example}
              starting={typeof starting === 'object' && starting?.example === example.plugin.id}
              disabled={anyStarting}
              onReview={() =>
                void startReview({ example: example.plugin.id }, () => pluginsCommands.reviewBundled<PluginReview>(example.plugin.id))
              }
            />
          ))}
        </div>
      )}

      <SectionHeading title={t.fromFile} />
      <p class="plugins-text">
        {t.fromFileBefore}
        <code>{t.manifestName}</code>
        {t.fromFileAfter}
      </p>
      <div class="plugins-path">
        <input
          class="plugins-path__field"
          type="text"
          aria-label={t.fromFile}
          placeholder={t.pathPlaceholder}
          spellcheck={false}
          value={path}
          onInput={(event) => setPath(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') reviewPath(path);
          }}
        />
        <Button disabled={path.trim() === '' || anyStarting} onClick={() => reviewPath(path)} icon={starting === 'path' ? <Spinner /> : undefined}>
          {t.review}
        </Button>
      </div>
      <p class="plugins-muted plugins-footer">{t.footer}</p>

      {open && <ReviewDialog key={open.review.token} open={open} onInstalled={installed} onClose={closeDialog} />}
    </div>
  );
}

function ExampleTile({
  example,
  starting,
  disabled,
  onReview,
}: {
  example: PluginReview;
  starting: boolean;
  disabled: boolean;
  onReview: () => void;
}) {
  return (
    <div class="plugins-example" data-example-id={example.plugin.id}>
      <div class="plugins-example__head">
        <ReviewIcon src={example.iconData} size={32} />
        <span class="plugins-example__name">{example.plugin.name}</span>
        {example.installedVersion !== null && <Badge tone="accent">{t.updateTo(example.plugin.version ?? '')}</Badge>}
      </div>
      <p class="plugins-example__description">{example.plugin.description ?? ''}</p>
      <Button disabled={disabled} onClick={onReview} icon={starting ? <Spinner /> : undefined}>
        {t.reviewInstall}
      </Button>
    </div>
  );
}
