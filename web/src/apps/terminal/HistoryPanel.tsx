// The command history panel: the shells' history kept on the drive,
// searched as you type, typed into the active tab, and cleared.

import { Play, X } from 'lucide-preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../../lib/bridge';
import { Button } from '../../lib/controls';
import type { Question } from './tabs';
import { terminalTexts as t } from './texts';
import { HISTORY_REQUEST, matchHistory, shortcutFor } from './tools';

export interface HistoryPanelProps {
  load: (limit: number) => Promise<unknown>;
  clear: () => Promise<unknown>;
  onDrive: boolean;
  /** Types a line into the active tab; `run` adds Enter. */
  type: (line: string, run: boolean) => void;
  ask: (question: Question) => Promise<boolean>;
  fail: (title: string, text: string) => void;
  onClose: () => void;
}

export function HistoryPanel({ load, clear, onDrive, type, ask, fail, onClose }: HistoryPanelProps) {
  const [lines, setLines] = useState<string[] | null>(null);
  const [query, setQuery] = useState('');
  const search = useRef<HTMLInputElement>(null);
  useEffect(() => {
    let live = true;
    load(HISTORY_REQUEST).then(
      (answer) => live && setLines(Array.isArray(answer) ? answer.filter((line): line is string => typeof line === 'string') : []),
      () => live && setLines([]),
    );
    search.current?.focus();
    return () => {
      live = false;
    };
  }, []);
  const matches = useMemo(() => matchHistory(lines ?? [], query), [lines, query]);

  const run = (line: string) => {
    type(line, true);
    onClose();
  };
  const clearAll = async () => {
    const ok = await ask({ title: t.historyClearTitle, body: [t.historyClearBody], confirm: t.historyClearConfirm, danger: true });
    if (!ok) return;
    try {
      await clear();
      setLines([]);
    } catch (failure) {
      fail(t.historyClearFailed, errorText(failure));
    }
  };

  return (
    <aside class="term-history" aria-label={t.historyTitle}>
      <header class="term-history__head">
        <h3>{t.historyTitle}</h3>
        <button type="button" class="term-icon-button" aria-label={t.historyClose} title={t.historyClose} onClick={onClose}>
          <X size={14} />
        </button>
      </header>
      <input
        ref={search}
        class="term-history__search"
        type="search"
        placeholder={t.historySearch}
        aria-label={t.historySearch}
        value={query}
        onInput={(event) => setQuery((event.target as HTMLInputElement).value)}
        onKeyDown={(event) => {
          if (event.key === 'Escape' || shortcutFor(event) === 'history') {
            event.preventDefault();
            event.stopPropagation();
            onClose();
          } else if (event.key === 'Enter') {
            event.preventDefault();
            const first = matches[0];
            if (first === undefined) return;
            if (event.shiftKey) type(first, false);
            else run(first);
          }
        }}
      />
      <div class="term-history__list" role="list">
        {lines === null ? (
          <div class="term-history__note" role="status">
            {t.historyLoading}
          </div>
        ) : lines.length === 0 ? (
          <div class="term-history__note">{onDrive ? t.historyEmptyOnDrive : t.historyEmptyOff}</div>
        ) : matches.length === 0 ? (
          <div class="term-history__note">{t.historyNoMatch}</div>
        ) : (
          matches.map((line, index) => (
            <div key={index} class="term-history__line" role="listitem">
              <button type="button" class="term-history__insert" title={t.historyInsert} onClick={() => type(line, false)}>
                {line}
              </button>
              <button type="button" class="term-icon-button" aria-label={t.historyRun} title={t.historyRun} onClick={() => run(line)}>
                <Play size={12} />
              </button>
            </div>
          ))
        )}
      </div>
      <footer class="term-history__foot">
        <span>{onDrive ? t.historyFooterOn : t.historyFooterOff}</span>
        <Button variant="ghost" disabled={!lines || lines.length === 0} onClick={() => void clearAll()}>
          {t.historyClear}
        </Button>
      </footer>
    </aside>
  );
}
