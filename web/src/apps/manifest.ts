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
  /**
   * Tells the window that the page failed while drawing: the window then
   * shows the failure in place of the page, with a button that draws it
   * afresh. Pages drawn with the shell's `pageMount` report through it.
   */
  crashed(error: unknown, componentStack?: string): void;
}

/** A size in CSS pixels. */
export interface Size {
  readonly width: number;
  readonly height: number;
}

export interface AppManifest {
  /** The app's id, also its folder's name. */
  readonly id: string;
  readonly title: string;
  /** The line under the title in the launcher and the Settings item list. */
  readonly subtitle: string;
  readonly icon: LucideIcon;
  /** The two colours of the app's tile, from the top left to the bottom right. */
  readonly tile: readonly [string, string];
  /** The size of a new window. */
  readonly defaultSize: Size;
  /** The smallest size the window can be resized to. */
  readonly minSize: Size;
  /** Whether the app is in the default dock list. */
  readonly dock: boolean;
  /** Whether the app is in the default list of desktop icons. */
  readonly desktop: boolean;
  /** Draws the app into `root`; disposing it removes everything the app set up. */
  mount(root: HTMLElement, context: AppContext): Disposable;
}
