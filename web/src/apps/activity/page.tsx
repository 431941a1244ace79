// The Activity window: the action history of the activity log, newest
// first, with the pictures of where Claude acted on the desktop.

import { useEffect, useState } from 'preact/hooks';
import { AppWindow, Bot, LogIn, LogOut, MessageCircle, RefreshCw, Settings, ShieldAlert, User } from 'lucide-preact';
import type { LucideIcon } from 'lucide-preact';
import { activityCommands, type ActionLogEntry } from '../../api/activity';
import { computerCommands } from '../../api/computer';
import { errorText } from '../../lib/bridge';
import { Badge, Button, EmptyState, NoticeBox, SegmentedChoice } from '../../lib/controls';
import { timeAgo } from '../../lib/format';
import { pageMount } from '../../shell/windows/page';
import { windowStore } from '../../shell/windows/store';
import { openConversation } from '../claude/store';
import { ACTOR_FILTERS, entryGlyph, entryLabel, filterEntries, outcomeTone, showsDetail, type ActorFilter, type EntryGlyph } from './entries';
import './activity.css';

/** How many entries the window asks for. */
export const ACTIVITY_LIMIT = 500;

export const activityTexts = {
  emptyTitle: 'No activity yet',
  emptyText:
    'Everything QuibOS does on this computer is listed here: sessions, app launches and every action Claude takes in Computer mode, with a picture of where it acted.',
  picture: 'Where Claude acted',
  pictureGone: 'Picture deleted with its conversation.',
  openConversation: 'Open the conversation',
};

const GLYPHS: Record<EntryGlyph, LucideIcon> = {
  robot: Bot,
  'sign-in': LogIn,
  'sign-out': LogOut,
  app: AppWindow,
  settings: Settings,
  alert: ShieldAlert,
  person: User,
};

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
const FILTER_OPTIONS = ACTOR_FILTERS.map((value) => ({ value, label: capitalised(value) }));

function Picture({ conversationId, shotId, onEnlarge }: { conversationId: string; shotId: string; onEnlarge: (source: string) => void }) {
  const [source, setSource] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let gone = false;
    computerCommands.thumb(conversationId, shotId).then(
      (url) => {
        if (!gone) setSource(url);
      },
      () => {
        if (!gone) setSource(null);
      },
    );
    return () => {
      gone = true;
    };
  }, [conversationId, shotId]);
  if (source === undefined) return <div class="act-picture act-picture--loading" role="status" aria-label="Loading picture" />;
  if (source === null) return <div class="act-picture-gone">{activityTexts.pictureGone}</div>;
  return (
    <button type="button" class="act-picture" onClick={() => onEnlarge(source)}>
      <img src={source} alt={activityTexts.picture} height={64} />
      <span class="act-picture__caption">{activityTexts.picture}</span>
    </button>
  );
}

function Entry({ entry, onEnlarge }: { entry: ActionLogEntry; onEnlarge: (source: string) => void }) {
  const Glyph = GLYPHS[entryGlyph(entry)];
  const label = entryLabel(entry);
  const tone = outcomeTone(entry.outcome);
  const when = new Date(entry.ts * 1000);
  return (
    <li class="act-entry" data-action={entry.action}>
      <span class="act-entry__glyph" aria-hidden="true">
        <Glyph size={11} />
      </span>
      <div class="act-entry__body">
        <div class="act-entry__line">
          <span class="act-entry__label" title={label}>
            {label}
          </span>
          <Badge tone={entry.actor === 'claude' ? 'accent' : 'neutral'}>{entry.actor}</Badge>
          {tone && <Badge tone={tone}>{entry.outcome}</Badge>}
          <span class="act-entry__age" title={when.toLocaleString()}>
            {timeAgo(entry.ts)}
          </span>
        </div>
        {showsDetail(entry) && <div class="act-entry__detail">{entry.detail}</div>}
        {entry.conversationId && entry.thumb && <Picture conversationId={entry.conversationId} shotId={entry.thumb} onEnlarge={onEnlarge} />}
        {entry.action === 'computer.task' && entry.conversationId && (
          <button
            type="button"
            class="act-entry__link"
            onClick={() => {
              windowStore.open('claude');
              if (entry.conversationId) void openConversation(entry.conversationId);
            }}
          >
            <MessageCircle size={12} aria-hidden="true" />
            {activityTexts.openConversation}
          </button>
        )}
      </div>
    </li>
  );
}

function ActivityPage() {
  const [entries, setEntries] = useState<ActionLogEntry[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [filter, setFilter] = useState<ActorFilter>('all');
  const [loads, setLoads] = useState(0);
  const [enlarged, setEnlarged] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    activityCommands.actionLog(ACTIVITY_LIMIT).then(
      (answer) => {
        if (gone) return;
        setEntries(answer);
        setFailure(null);
      },
      (error: unknown) => {
        // The list keeps what it had.
        if (!gone) setFailure(errorText(error));
      },
    );
    return () => {
      gone = true;
    };
  }, [loads]);

  const shown = entries ? filterEntries(entries, filter) : [];
  return (
    <div class="act-root">
    <div class="act-page">
      <header class="act-head">
        <SegmentedChoice options={FILTER_OPTIONS} value={filter} onChange={setFilter} label="Show entries by" />
        <Button variant="ghost" icon={<RefreshCw size={14} />} title="Refresh" aria-label="Refresh" onClick={() => setLoads((n) => n + 1)} />
      </header>
      {failure !== null && <NoticeBox tone="bad">{failure}</NoticeBox>}
      {entries !== null && shown.length === 0 ? (
        <EmptyState glyph={<Bot size={20} />} title={activityTexts.emptyTitle} text={activityTexts.emptyText} />
      ) : (
        <ol class="act-timeline">
          {shown.map((entry) => (
            <Entry key={entry.id} entry={entry} onEnlarge={setEnlarged} />
          ))}
        </ol>
      )}
    </div>
    {enlarged !== null && (
      <button type="button" class="act-enlarged" onClick={() => setEnlarged(null)}>
        <img src={enlarged} alt={activityTexts.picture} />
      </button>
    )}
    </div>
  );
}

export const mount = pageMount(ActivityPage);
