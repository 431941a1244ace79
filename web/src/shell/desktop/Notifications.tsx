// The notification pop-ups and the notification centre with its clock and
// month calendar.

import { AlertTriangle, CheckCircle2, ChevronLeft, ChevronRight, Info, X, XCircle } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import type { Notification } from '../../api/notifications';
import { formatClockTime, timeAgo } from '../../lib/format';
import { notificationStore } from '../notifications';
import { overlayStore } from '../overlay';
import { settingsStore } from '../settings';
import { useNow } from '../topbar/TopBar';
import { monthGrid, shiftMonth } from './surface';

export const centreTexts = {
  dismiss: 'Dismiss',
  heading: 'Notifications',
  clearAll: 'Clear all',
  emptyTitle: "You're all caught up",
  emptyBody: 'Notifications from QuibOS and your apps appear here. They are stored on your drive.',
  previousMonth: 'Previous month',
  nextMonth: 'Next month',
  weekdays: ['M', 'T', 'W', 'T', 'F', 'S', 'S'],
};

function LevelGlyph({ level }: { level: string }) {
  switch (level) {
    case 'success':
      return <CheckCircle2 size={16} class="note-glyph is-success" aria-hidden="true" />;
    case 'warning':
      return <AlertTriangle size={16} class="note-glyph is-warning" aria-hidden="true" />;
    case 'error':
      return <XCircle size={16} class="note-glyph is-error" aria-hidden="true" />;
    default:
      return <Info size={16} class="note-glyph is-info" aria-hidden="true" />;
  }
}

export function NotificationCard({ note, onDismiss }: { note: Notification; onDismiss?: () => void }) {
  return (
    <article class="note-card" data-level={note.level} data-id={note.id}>
      <LevelGlyph level={note.level} />
      <div class="note-card__main">
        <div class="note-card__head">
          <span class="note-card__title">{note.title}</span>
          <span class="note-card__age">{timeAgo(note.createdAt)}</span>
        </div>
        {note.body !== '' && (
          <p class="note-card__body" data-selectable>
            {note.body}
          </p>
        )}
      </div>
      {onDismiss && (
        <button type="button" class="note-card__dismiss" aria-label={centreTexts.dismiss} title={centreTexts.dismiss} onClick={onDismiss}>
          <X size={13} aria-hidden="true" />
        </button>
      )}
    </article>
  );
}

export function Toasts() {
  const toasts = notificationStore.toasts.value;
  const hidden = overlayStore.overlay.value === 'notifications';
  return (
    <div class="toasts" hidden={hidden} aria-live="polite">
      {toasts.map((note) => (
        <div key={note.id} class="toast glass-strong">
          <NotificationCard note={note} onDismiss={() => notificationStore.dismissToast(note.id)} />
        </div>
      ))}
    </div>
  );
}

function MonthCalendar() {
  const [offset, setOffset] = useState(0);
  const today = useNow(60_000);
  const { year, month } = shiftMonth(today.getFullYear(), today.getMonth(), offset);
  const { blanks, days } = monthGrid(year, month);
  const heading = new Date(year, month, 1).toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
  return (
    <div class="calendar">
      <div class="calendar__head">
        <span class="calendar__title">{heading}</span>
        <button type="button" class="calendar__nav" aria-label={centreTexts.previousMonth} title={centreTexts.previousMonth} onClick={() => setOffset(offset - 1)}>
          <ChevronLeft size={14} aria-hidden="true" />
        </button>
        <button type="button" class="calendar__nav" aria-label={centreTexts.nextMonth} title={centreTexts.nextMonth} onClick={() => setOffset(offset + 1)}>
          <ChevronRight size={14} aria-hidden="true" />
        </button>
      </div>
      <div class="calendar__grid">
        {centreTexts.weekdays.map((day, i) => (
          <span key={`w${i}`} class="calendar__weekday">
            {day}
          </span>
        ))}
        {Array.from({ length: blanks }, (_, i) => (
          <span key={`b${i}`} class="calendar__blank" />
        ))}
        {Array.from({ length: days }, (_, i) => (
          <span key={`d${i}`} class={`calendar__day ${offset === 0 && i + 1 === today.getDate() ? 'is-today' : ''}`}>
            {i + 1}
          </span>
        ))}
      </div>
    </div>
  );
}

export function NotificationCentre() {
  const now = useNow(1000);
  const items = notificationStore.items.value;
  useEffect(() => {
    const marking = notificationStore.whileCentreOpen();
    return () => marking.dispose();
  }, []);
  return (
    <>
      <div class="overlay-backdrop" onPointerDown={() => overlayStore.setOverlay(null)} />
      <aside class="centre glass-strong" aria-label={centreTexts.heading}>
        <div class="centre__time">{formatClockTime(now, settingsStore.read('clock.24h') === true, false)}</div>
        <div class="centre__date">
          {now.toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' })}
        </div>
        <MonthCalendar />
        <div class="centre__heading">
          <h2>{centreTexts.heading}</h2>
          {items.length > 0 && (
            <button type="button" class="centre__clear" onClick={() => void notificationStore.clear().catch(() => undefined)}>
              {centreTexts.clearAll}
            </button>
          )}
        </div>
        <div class="centre__list">
          {items.length === 0 ? (
            <div class="centre__empty">
              <p class="centre__empty-title">{centreTexts.emptyTitle}</p>
              <p>{centreTexts.emptyBody}</p>
            </div>
          ) : (
            items.map((note) => <NotificationCard key={note.id} note={note} />)
          )}
        </div>
      </aside>
    </>
  );
}
