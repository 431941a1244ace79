import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';
import { classes } from './Button';

export function Panel({ children, class: extra }: { children?: ComponentChildren; class?: string }) {
  return <section class={classes('q-panel', extra)}>{children}</section>;
}

/** Small spaced capitals, with an optional hint or link at the right. */
export function SectionHeading({ title, aside }: { title: string; aside?: ComponentChildren }) {
  return (
    <div class="q-section-heading">
      <h3 class="q-section-heading__title">{title}</h3>
      {aside !== undefined && <div class="q-section-heading__aside">{aside}</div>}
    </div>
  );
}

export type BadgeTone = 'neutral' | 'accent' | 'good' | 'warn' | 'bad';

export function Badge({ tone = 'neutral', children }: { tone?: BadgeTone; children?: ComponentChildren }) {
  return <span class={classes('q-badge', `q-badge--${tone}`)}>{children}</span>;
}

/** A label at the left and a selectable value at the right. */
export function KeyValueRow({ label, value, mono = false }: { label: string; value: ComponentChildren; mono?: boolean }) {
  return (
    <div class="q-kv">
      <span class="q-kv__label">{label}</span>
      <span class={classes('q-kv__value', mono && 'q-kv__value--mono')}>{value}</span>
    </div>
  );
}

/** A title, an optional description and the control at the right. */
export function SettingRow({
  title,
  description,
  children,
}: {
  title: string;
  description?: ComponentChildren;
  children?: ComponentChildren;
}) {
  const id = useId();
  return (
    <div class="q-setting-row" role="group" aria-labelledby={`${id}-title`}>
      <div class="q-setting-row__text">
        <div class="q-setting-row__title" id={`${id}-title`}>
          {title}
        </div>
        {description !== undefined && <div class="q-setting-row__description">{description}</div>}
      </div>
      <div class="q-setting-row__control">{children}</div>
    </div>
  );
}

export function EmptyState({ glyph, title, text }: { glyph?: ComponentChildren; title: string; text?: ComponentChildren }) {
  return (
    <div class="q-empty">
      {glyph !== undefined && (
        <div class="q-empty__glyph" aria-hidden="true">
          {glyph}
        </div>
      )}
      <div class="q-empty__title">{title}</div>
      {text !== undefined && <div class="q-empty__text">{text}</div>}
    </div>
  );
}

export type NoticeTone = 'info' | 'good' | 'warn' | 'bad';

export function NoticeBox({
  tone = 'info',
  title,
  children,
}: {
  tone?: NoticeTone;
  title?: string;
  children?: ComponentChildren;
}) {
  return (
    <div class={classes('q-notice', `q-notice--${tone}`)} role={tone === 'bad' ? 'alert' : 'status'}>
      {title !== undefined && <div class="q-notice__title">{title}</div>}
      {children !== undefined && <div class="q-notice__body">{children}</div>}
    </div>
  );
}
