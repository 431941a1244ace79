// How an app's page is drawn into its window: a Preact page inside a
// boundary that reports a failure to the window, and a page loaded on
// first use with a spinning indicator while it loads.

import { Component, render, type ComponentChildren, type ComponentType } from 'preact';
import { LoaderCircle } from 'lucide-preact';
import type { AppContext, AppManifest } from '../../apps/manifest';
import { disposable, type Disposable } from '../../lib/disposables';

/** What a page component receives. */
export interface PageProps {
  /** Its window's id. */
  winId: string;
  /** Its window's props. */
  props: Readonly<Record<string, unknown>>;
}

export type MountPage = AppManifest['mount'];

class PageBoundary extends Component<{ onCrash: AppContext['crashed']; children?: ComponentChildren }, { failed: boolean }> {
  override state = { failed: false };

  override componentDidCatch(error: unknown, info?: { componentStack?: string }): void {
    // Changing its own state is how a Preact boundary takes the error.
    this.setState({ failed: true });
    this.props.onCrash(error, info?.componentStack);
  }

  override render() {
    return this.state.failed ? null : this.props.children;
  }
}

/** The mount of a Preact page: drawn with its window's id and props, a failure reported to the window. */
export function pageMount(Page: ComponentType<PageProps>): MountPage {
  return (root: HTMLElement, context: AppContext): Disposable => {
    // Reading the props signal here redraws the page when new props are merged in.
    const WithProps = () => <Page winId={context.windowId} props={context.props.value} />;
    render(
      <PageBoundary onCrash={context.crashed}>
        <WithProps />
      </PageBoundary>,
      root,
    );
    return disposable(() => render(null, root));
  };
}

/** The spinning indicator of a page that is loading. */
export function Spinner({ label = 'Loading' }: { label?: string }) {
  return (
    <div class="q-spinner" role="status" aria-label={label}>
      <LoaderCircle size={22} aria-hidden="true" />
    </div>
  );
}

/** A page loaded on first use: a spinning indicator until it has loaded, a failed load reported to the window. */
export function lazyMount(load: () => Promise<{ mount: MountPage }>): MountPage {
  return (root: HTMLElement, context: AppContext): Disposable => {
    const loading = document.createElement('div');
    loading.className = 'app-loading';
    root.append(loading);
    render(<Spinner />, loading);
    let page: Disposable | null = null;
    let gone = false;
    const stopLoading = () => {
      render(null, loading);
      loading.remove();
    };
    load().then(
      ({ mount }) => {
        if (gone) return;
        stopLoading();
        try {
          page = mount(root, context);
        } catch (failure) {
          context.crashed(failure);
        }
      },
      (failure: unknown) => {
        if (!gone) context.crashed(failure);
      },
    );
    return disposable(() => {
      gone = true;
      page?.dispose();
      stopLoading();
    });
  };
}
