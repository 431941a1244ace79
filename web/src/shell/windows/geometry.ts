// The arithmetic of windows: where a new window goes, how a move and a
// resize change its bounds, all in CSS pixels relative to the desktop area
// below the top bar.

import type { Size } from '../../apps/manifest';

/** Height of the top bar above the desktop area. */
export const TOP_BAR_HEIGHT = 36;
/** Height kept free for the dock below maximised and new windows. */
export const DOCK_RESERVE = 96;
/** The smallest a plugin window can be. */
export const PLUGIN_MIN_SIZE: Size = { width: 320, height: 240 };
/** How much of the title bar a move keeps reachable, in width. */
export const MOVE_KEEP_X = 140;
/** How far above the area's bottom edge a title bar may go. */
export const MOVE_KEEP_Y = 48;
/** How far a maximised window must be dragged (|dx| + |dy|) before it leaves the maximised state. */
export const UNMAXIMIZE_DISTANCE = 8;
/** The cascade of new windows: this many steps of this many pixels. */
export const CASCADE_STEPS = 6;
export const CASCADE_STEP = 28;

export interface Bounds {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Point {
  x: number;
  y: number;
}

/** The desktop area: the page less the top bar. */
export function workArea(page: Size = { width: window.innerWidth, height: window.innerHeight }): Size {
  return { width: page.width, height: page.height - TOP_BAR_HEIGHT };
}

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** Saved bounds that still fit the work area, or null. */
export function fittingSavedBounds(saved: unknown, area: Size): Bounds | null {
  if (!saved || typeof saved !== 'object' || Array.isArray(saved)) return null;
  const { x, y, w, h } = saved as Record<string, unknown>;
  if (!isNumber(x) || !isNumber(y) || !isNumber(w) || !isNumber(h)) return null;
  if (!(x + 80 < area.width && y + 40 < area.height && w <= area.width && h <= area.height)) return null;
  return { x, y, w, h };
}

/**
 * Where a new window goes: its saved bounds when they fit, else its default
 * size within the area, centred above the dock and stepped by the cascade
 * offset of the windows already open.
 */
export function placeWindow(saved: unknown, size: Size, openCount: number, area: Size): Bounds {
  const fitting = fittingSavedBounds(saved, area);
  if (fitting) return fitting;
  const w = Math.min(size.width, area.width - 48);
  const h = Math.min(size.height, area.height - DOCK_RESERVE - 24);
  const p = (openCount % CASCADE_STEPS) * CASCADE_STEP;
  return {
    x: Math.max(16, Math.round((area.width - w) / 2) + p - 56),
    y: Math.max(12, Math.round((area.height - DOCK_RESERVE - h) / 2) + p - 28),
    w,
    h,
  };
}

function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, high));
}

/** A moved window's position, kept so that enough of its title bar stays reachable. */
export function clampPosition(x: number, y: number, w: number, area: Size): Point {
  return { x: clamp(x, -w + MOVE_KEEP_X, area.width - MOVE_KEEP_X), y: clamp(y, 0, area.height - MOVE_KEEP_Y) };
}

/** What a step of a move changes: the bounds, and whether the window is still maximised. */
export interface MoveStep extends Bounds {
  maximized: boolean;
}

/**
 * One move of a window by its title bar, from the press to the release.
 * Pointer positions are relative to the desktop area.
 */
export class MoveGesture {
  private press: Point;
  private start: Bounds;
  private maximized: boolean;

  constructor(
    window: Bounds & { maximized: boolean },
    press: Point,
    private readonly area: Size,
  ) {
    this.press = press;
    this.start = { x: window.x, y: window.y, w: window.w, h: window.h };
    this.maximized = window.maximized;
  }

  /** The window's new state for a pointer position, or null while nothing changes. */
  move(pointer: Point): MoveStep | null {
    const dx = pointer.x - this.press.x;
    const dy = pointer.y - this.press.y;
    if (this.maximized) {
      if (Math.abs(dx) + Math.abs(dy) < UNMAXIMIZE_DISTANCE) return null;
      // Leave the maximised state under the pointer, at the same share of
      // the width as the press, and go on moving from there.
      const ratio = this.press.x / this.area.width;
      this.start = {
        x: pointer.x - this.start.w * ratio,
        y: Math.max(0, pointer.y - 20),
        w: this.start.w,
        h: this.start.h,
      };
      this.press = pointer;
      this.maximized = false;
      return { ...this.start, maximized: false };
    }
    const { x, y } = clampPosition(this.start.x + dx, this.start.y + dy, this.start.w, this.area);
    return { x, y, w: this.start.w, h: this.start.h, maximized: false };
  }
}

/** A resize handle: an edge or a corner, by compass point. */
export type ResizeEdge = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';

export const RESIZE_EDGES: readonly ResizeEdge[] = ['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw'];

/** The bounds after dragging `edge` by dx, dy from the press-time bounds. */
export function resizeBounds(edge: ResizeEdge, start: Bounds, dx: number, dy: number, min: Size, area: Size): Bounds {
  let { x, y, w, h } = start;
  if (edge.includes('e')) w = clamp(start.w + dx, min.width, area.width);
  if (edge.includes('w')) {
    w = clamp(start.w - dx, min.width, area.width);
    x = start.x + start.w - w;
  }
  if (edge.includes('s')) h = clamp(start.h + dy, min.height, area.height);
  if (edge.includes('n')) {
    const top = Math.max(0, start.y + dy);
    h = Math.max(min.height, start.y + start.h - top);
    y = start.y + start.h - h;
  }
  return { x, y, w, h };
}
