// What every section of the Settings window starts with.

import type { ComponentChildren } from 'preact';

/** A section's heading: its title, a one-line subtitle and optional buttons at the right. */
export function SectionHead({
  title,
  subtitle,
  actions,
}: {
  title: string;
  subtitle?: string;
  actions?: ComponentChildren;
}) {
  return (
    <header class="settings-head">
      <div class="settings-head__text">
        <h2 class="settings-head__title">{title}</h2>
        {subtitle !== undefined && <p class="settings-head__subtitle">{subtitle}</p>}
      </div>
      {actions !== undefined && <div class="settings-head__actions">{actions}</div>}
    </header>
  );
}

/** A shimmering placeholder of the given height. */
export function Shimmer({ height, label = 'Loading' }: { height: number; label?: string }) {
  return <div class="settings-shimmer" role="status" aria-label={label} style={{ height: `${height}px` }} />;
}
