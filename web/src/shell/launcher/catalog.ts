// The host application catalogue (shared with the Applications window) and
// the cache of the applications' icons.

import { batch, signal } from '@preact/signals';
import { appsCommands, type AppInfo } from '../../api/apps';
import { errorText } from '../../lib/bridge';
import { openTerminal } from '../launchable';
import { showNotification } from '../notifications';

export const launchTexts = {
  opening: (name: string) => `Opening ${name}`,
  opened: 'Launched with your normal Linux permissions.',
  failed: (name: string) => `Couldn't open ${name}`,
};

export interface CatalogOptions {
  list?: (refresh: boolean) => Promise<AppInfo[]>;
  launchApp?: (id: string) => Promise<unknown>;
  openInTerminal?: (request: { appId: string; title: string }) => void;
  notify?: typeof showNotification;
}

export class AppCatalogStore {
  readonly apps = signal<readonly AppInfo[]>([]);
  readonly loaded = signal(false);
  readonly loading = signal(false);
  /** The text of the failed load, or null. */
  readonly error = signal<string | null>(null);

  private readonly list: (refresh: boolean) => Promise<AppInfo[]>;
  private readonly launchApp: (id: string) => Promise<unknown>;
  private readonly openInTerminal: (request: { appId: string; title: string }) => void;
  private readonly notify: typeof showNotification;

  constructor(options: CatalogOptions = {}) {
    this.list = options.list ?? appsCommands.appsList;
    this.launchApp = options.launchApp ?? appsCommands.appLaunch;
    this.openInTerminal = options.openInTerminal ?? ((request) => void openTerminal(request));
    this.notify = options.notify ?? showNotification;
  }

  /** Loads the catalogue, unless a load runs or it is loaded and the load is not forced. */
  async load(force = false): Promise<void> {
    if (this.loading.peek() || (this.loaded.peek() && !force)) return;
    this.loading.value = true;
    try {
      const apps = await this.list(force);
      batch(() => {
        this.apps.value = apps;
        this.loaded.value = true;
        this.error.value = null;
      });
    } catch (failure) {
      this.error.value = errorText(failure);
    } finally {
      this.loading.value = false;
    }
  }

  /** Starts an application: a terminal one in the Terminal window, any other on the host. */
  async launch(app: AppInfo): Promise<void> {
    if (app.terminal) {
      this.openInTerminal({ appId: app.id, title: app.name });
      return;
    }
    try {
      await this.launchApp(app.id);
      this.notify(launchTexts.opening(app.name), launchTexts.opened, 'success');
    } catch (failure) {
      this.notify(launchTexts.failed(app.name), errorText(failure), 'error');
    }
  }
}

/** The catalogue of this page. */
export const appCatalogStore = new AppCatalogStore();

/**
 * The applications' icons: each id asked for at most once at a time, its
 * answer (an image address, or null when it has none or the call failed)
 * kept for the page's life.
 */
export class AppIconCache {
  readonly icons = signal<ReadonlyMap<string, string | null>>(new Map());
  private readonly inFlight = new Map<string, Promise<string | null>>();

  constructor(private readonly fetchIcon: (id: string) => Promise<string | null> = appsCommands.appIcon) {}

  /** The cached icon (reading it redraws a component when it arrives), starting its request when needed. */
  icon(id: string): string | null | undefined {
    const icons = this.icons.value;
    if (icons.has(id)) return icons.get(id);
    void this.request(id);
    return undefined;
  }

  request(id: string): Promise<string | null> {
    const known = this.icons.peek();
    if (known.has(id)) return Promise.resolve(known.get(id) ?? null);
    let pending = this.inFlight.get(id);
    if (!pending) {
      pending = this.fetchIcon(id).then(
        (icon) => (typeof icon === 'string' ? icon : null),
        () => null,
      );
      this.inFlight.set(id, pending);
      void pending.then((icon) => {
        this.inFlight.delete(id);
        this.icons.value = new Map(this.icons.peek()).set(id, icon);
      });
    }
    return pending;
  }
}

/** The icon cache of this page. */
export const appIconCache = new AppIconCache();
