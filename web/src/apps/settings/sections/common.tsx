// What every section of the Settings window starts with, and the stand-in
// for the sections whose pages are not in this version yet.

import type { ComponentChildren } from 'preact';
import { Construction } from 'lucide-preact';
import { EmptyState } from '../../../lib/controls';

export const NOT_AVAILABLE_TEXT = "This section isn't available in this version yet.";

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

/** The note that stands where a page of another part of the system will be. */
export function NotAvailable() {
  return (
    <div class="settings-interim">
      <EmptyState glyph={<Construction size={20} />} title={NOT_AVAILABLE_TEXT} />
    </div>
  );
}

/** A section that is not in this version yet: its heading and the note. */
export function InterimSection({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <>
      <SectionHead title={title} subtitle={subtitle} />
      <NotAvailable />
    </>
  );
}

/** A shimmering placeholder of the given height. */
export function Shimmer({ height, label = 'Loading' }: { height: number; label?: string }) {
  return <div class="settings-shimmer" role="status" aria-label={label} style={{ height: `${height}px` }} />;
}
