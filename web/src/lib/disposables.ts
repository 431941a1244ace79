// Releasing what a page sets up. Every listener, timer, subscription and
// mounted app a page or component makes goes into one store, and one call
// releases it all when its owner goes away.

/** Something that holds on to a resource until it is disposed. */
export interface Disposable {
  dispose(): void;
}

/** What a store can release: a disposable, or a function that releases. */
export type Releasable = Disposable | (() => void);

function release(item: Releasable): void {
  if (typeof item === 'function') item();
  else item.dispose();
}

/** A disposable that calls `onDispose` on its first dispose only. */
export function disposable(onDispose: () => void): Disposable {
  let done = false;
  return {
    dispose() {
      if (done) return;
      done = true;
      onDispose();
    },
  };
}

/**
 * Holds what one owner set up and releases it all at once, the newest
 * first. Whatever is added after the store was disposed is released at
 * once, so nothing that arrives late (a subscription that resolves after
 * its page went away) outlives its owner.
 */
export class DisposableStore implements Disposable {
  private items: Releasable[] | null = [];

  add<T extends Releasable>(item: T): T {
    if (this.items) this.items.push(item);
    else release(item);
    return item;
  }

  /**
   * Releases everything, the newest first. A release that throws does not
   * keep the others from running; the first failure is thrown afterwards.
   */
  dispose(): void {
    const items = this.items;
    if (!items) return;
    this.items = null;
    const failures: unknown[] = [];
    for (const item of items.reverse()) {
      try {
        release(item);
      } catch (failure) {
        failures.push(failure);
      }
    }
    if (failures.length > 0) throw failures[0];
  }
}

/** Adds an event listener to `target`; disposing removes it. */
export function listen<K extends keyof WindowEventMap>(
  target: Window,
  type: K,
  listener: (event: WindowEventMap[K]) => void,
  options?: boolean | AddEventListenerOptions,
): Disposable;
export function listen(
  target: EventTarget,
  type: string,
  listener: (event: Event) => void,
  options?: boolean | AddEventListenerOptions,
): Disposable;
export function listen(
  target: EventTarget,
  type: string,
  listener: (event: Event) => void,
  options?: boolean | AddEventListenerOptions,
): Disposable {
  target.addEventListener(type, listener, options);
  return disposable(() => target.removeEventListener(type, listener, options));
}

/** Calls `callback` once after `ms`, unless disposed first. */
export function timeout(callback: () => void, ms: number): Disposable {
  const timer = setTimeout(callback, ms);
  return disposable(() => clearTimeout(timer));
}

/** Calls `callback` every `ms` until disposed. */
export function interval(callback: () => void, ms: number): Disposable {
  const timer = setInterval(callback, ms);
  return disposable(() => clearInterval(timer));
}
