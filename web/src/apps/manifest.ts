// What the desktop knows of one of its own apps: its manifest. The app's
// folder holds the rest: its components, its store, its setting defaults
// (defaults.ts, merged into the settings store) and its tests.

import type { ReadonlySignal } from '@preact/signals';
import type { LucideIcon } from 'lucide-preact';
import type { Disposable } from '../lib/disposables';

/** What a window hands the app it shows. */
export interface AppContext {
  /** The id of the app's window. */
  readonly windowId: string;
  /** The window's properties; a new opening merges new values into them. */
  readonly props: ReadonlySignal<Readonly<Record<string, unknown>>>;
}

export interface AppManifest {
  /** The app's id, also its folder's name. */
  readonly id: string;
  readonly title: string;
  readonly icon: LucideIcon;
  /** The size of a new window, in CSS pixels. */
  readonly defaultSize: { readonly width: number; readonly height: number };
  /** Draws the app into `root`; disposing it removes everything the app set up. */
  mount(root: HTMLElement, context: AppContext): Disposable;
}
