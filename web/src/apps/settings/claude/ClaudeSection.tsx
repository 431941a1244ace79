// The Claude section of Settings: the API key, the default model and how
// Claude answers, the tools of Chat mode, the instructions of new chats and
// what Claude has cost.

import { RefreshCw } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { chatCommands } from '../../../api/chat';
import { claudeCommands } from '../../../api/claude';
import { errorText } from '../../../lib/bridge';
import { Badge, Button, classes, SectionHeading, SettingRow, Switch } from '../../../lib/controls';
import { showNotification } from '../../../shell/notifications';
import { settingsStore, useSetting, type SettingKey } from '../../../shell/settings';
import { API_KEY_PREFIX, KeySetupForm } from '../../claude/KeyForms';
import { claudeStore, type KeyStatus } from '../../claude/store';
import { SectionHead, Shimmer } from '../sections/common';
import { formatCost, formatTokens } from './format';
import './claude.css';

/** The sums of one model over one period. */
export interface ModelUsage {
  model: string;
  requests: number;
  inputTokens: number;
  outputTokens: number;
  cacheWrite: number;
  cacheRead: number;
  costUsd: number;
  unpricedRequests: number;
}

/** The reply of `usage_summary`. */
export interface UsageSummary {
  thisMonth: ModelUsage[];
  last30Days: ModelUsage[];
  allTime: ModelUsage[];
  monthStart: number;
}

const EFFORTS: readonly (readonly [string, string])[] = [
  ['', 'Default'],
  ['low', 'low'],
  ['medium', 'medium'],
  ['high', 'high'],
  ['xhigh', 'extra high'],
  ['max', 'max'],
];

const TOOLS: readonly (readonly [SettingKey, string, string])[] = [
  ['claude.tools.webSearch', 'Search the web', 'Claude can look things up and cite its sources. Searches are billed by Anthropic per use.'],
  ['claude.tools.webFetch', 'Read web pages', 'Claude can open a page you or a search pointed to (only on models that support it).'],
  ['claude.tools.readFiles', 'Read My files', 'Claude can list, search and read files in My files on your drive — nothing outside it.'],
  ['claude.tools.askFiles', 'Ask before reading files', 'Approve the first file read in each chat (Allow once, or for the whole chat).'],
  [
    'claude.tools.saveFiles',
    'Save to My files',
    'Claude can save new files into My files. It never overwrites or deletes, and asks you first (once, or for the whole chat).',
  ],
  [
    'claude.tools.plugins',
    'Plugin tools',
    'Tools from plugins you allowed to “Give Claude tools”. QuibOS asks before Claude first uses each plugin in a chat.',
  ],
];

function BoolSetting({ name, title, description, label }: { name: SettingKey; title: string; description: string; label?: string }) {
  const [value, set] = useSetting(name);
  return (
    <SettingRow title={title} description={description}>
      <Switch checked={value === true} label={label ?? title} onChange={(on) => void set(on)} />
    </SettingRow>
  );
}

function sumInput(rows: readonly ModelUsage[]): number {
  return rows.reduce((sum, r) => sum + r.inputTokens + r.cacheRead + r.cacheWrite, 0);
}

function UsageCard({ title, rows }: { title: string; rows: readonly ModelUsage[] }) {
  const cost = rows.reduce((sum, r) => sum + r.costUsd, 0);
  const replies = rows.reduce((sum, r) => sum + r.requests, 0);
  const output = rows.reduce((sum, r) => sum + r.outputTokens, 0);
  return (
    <div class="q-claude-usage-card">
      <div class="q-claude-usage-card__title">{title}</div>
      <div class="q-claude-usage-card__cost">{formatCost(cost)}</div>
      <div class="q-claude-usage-card__line">
        {`${replies} replies · ${formatTokens(sumInput(rows))} in · ${formatTokens(output)} out`}
      </div>
    </div>
  );
}

function UsageBlock() {
  const [usage, setUsage] = useState<UsageSummary | null>(null);
  const [confirming, setConfirming] = useState(false);
  const load = async () => {
    try {
      setUsage(await chatCommands.usageSummary<UsageSummary>());
    } catch {
      // The shimmer stays: there is nothing to show.
    }
  };
  useEffect(() => void load(), []);
  const clear = async () => {
    setConfirming(false);
    try {
      await chatCommands.usageClear();
    } catch (failure) {
      showNotification('Something went wrong', errorText(failure), 'error');
    }
    await load();
  };
  return (
    <section class="q-claude-block" aria-label="Usage">
      <SectionHeading title="Usage" />
      {usage === null ? (
        <Shimmer height={88} label="Loading usage" />
      ) : (
        <>
          <div class="q-claude-usage">
            <UsageCard title="This month" rows={usage.thisMonth} />
            <UsageCard title="Last 30 days" rows={usage.last30Days} />
            <UsageCard title="All time" rows={usage.allTime} />
          </div>
          {usage.thisMonth.length > 0 && (
            <table class="q-claude-usage-table">
              <thead>
                <tr>
                  <th>Model (this month)</th>
                  <th>Replies</th>
                  <th>Input</th>
                  <th>Cached</th>
                  <th>Output</th>
                  <th>Est. cost</th>
                </tr>
              </thead>
              <tbody>
                {usage.thisMonth.map((row) => (
                  <tr key={row.model}>
                    <td>
                      <code>{row.model}</code>
                    </td>
                    <td>{row.requests}</td>
                    <td>{formatTokens(row.inputTokens + row.cacheWrite)}</td>
                    <td>{formatTokens(row.cacheRead)}</td>
                    <td>{formatTokens(row.outputTokens)}</td>
                    <td>{row.unpricedRequests === row.requests ? '—' : formatCost(row.costUsd)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
      <p class="q-claude-note">Estimates from Anthropic's list prices; your invoice in the Anthropic Console is authoritative.</p>
      {confirming ? (
        <div class="q-claude-row">
          <Button variant="danger" onClick={() => void clear()}>
            Clear history
          </Button>
          <Button onClick={() => setConfirming(false)}>Cancel</Button>
        </div>
      ) : (
        <div class="q-claude-row">
          <Button onClick={() => setConfirming(true)}>Clear usage history</Button>
        </div>
      )}
    </section>
  );
}

export function ClaudeSection() {
  const store = claudeStore;
  const status = store.status.value;
  const models = store.models.value;
  const modelsLoading = store.modelsLoading.value;
  const [replacing, setReplacing] = useState(false);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [promptEdit, setPromptEdit] = useState<string | null>(null);
  const [model, setModel] = useSetting('claude.defaultModel');
  const [effort, setEffort] = useSetting('claude.effort');
  const [storedPrompt] = useSetting('claude.systemPrompt');

  const loadModels = (refresh: boolean) => {
    store.loadModels(refresh).catch(() => {
      // The list stays as it was; the model picker says what is missing.
    });
  };
  const refresh = async () => {
    try {
      const next = await store.refreshStatus();
      return next;
    } catch (failure) {
      showNotification('Claude is unavailable', errorText(failure), 'error');
      return null;
    }
  };

  useEffect(() => {
    void refresh().then((next) => {
      if (next?.key.unlocked) loadModels(false);
    });
  }, []);

  const keyAction = async (run: () => Promise<unknown>, done: string) => {
    try {
      store.setKey((await run()) as KeyStatus);
    } catch (failure) {
      showNotification('Something went wrong', errorText(failure), 'error');
      return;
    }
    showNotification(done, '', 'success');
    await refresh();
  };

  const key = status?.key ?? null;
  const setUpDone = (next: KeyStatus) => {
    store.setKey(next);
    setReplacing(false);
    void refresh();
    loadModels(true);
  };

  const onRemember = (on: boolean) => {
    if (!key || !key.keyringAvailable) return;
    if (on && !key.unlocked) {
      showNotification('Unlock the key first', 'Open Claude and enter your passphrase.', 'warning');
      return;
    }
    void keyAction(() => claudeCommands.keyRememberHere(on), on ? 'Remembered on this computer' : 'Removed from this computer');
  };

  const listed = models.find((m) => m.id === model);
  const modelDescription = listed
    ? listed.maxInputTokens === null
      ? listed.displayName
      : `${listed.displayName} · ${formatTokens(listed.maxInputTokens)} context`
    : 'Unlock your key to load the models your account can use.';
  const defaultPrompt = status?.defaultSystemPrompt ?? '';
  const prompt = promptEdit ?? (typeof storedPrompt === 'string' ? storedPrompt : defaultPrompt);

  return (
    <div class="q-claude">
      <SectionHead title="Claude" subtitle="Your API key, default model and instructions. Conversations are stored on your drive." />

      <section class="q-claude-block" aria-label="API key">
        <SectionHeading title="API key" />
        {key === null ? (
          <Shimmer height={64} label="Loading the key" />
        ) : !key.vault || replacing ? (
          <KeySetupForm
            compact
            keyringAvailable={key.keyringAvailable}
            onDone={setUpDone}
            onCancel={replacing ? () => setReplacing(false) : undefined}
          />
        ) : (
          <>
            <div class="q-claude-key">
              <code class="q-claude-key__hint">
                {API_KEY_PREFIX}
                {key.hint ?? ''}
              </code>
              <span class="q-claude-key__badges">
                <Badge tone={key.unlocked ? 'good' : 'neutral'}>{key.unlocked ? 'unlocked' : 'locked'}</Badge>
                <Badge>encrypted on drive</Badge>
                {key.rememberedHere && <Badge>remembered on this computer</Badge>}
              </span>
              {key.unlocked && <Button onClick={() => void keyAction(claudeCommands.keyLock, 'Key locked')}>Lock</Button>}
            </div>
            <SettingRow
              title="Remember on this computer"
              description={
                key.keyringAvailable
                  ? "Stores the key in this computer's keyring so you aren't asked for the passphrase here. Only on computers you own."
                  : 'No keyring service is available on this computer.'
              }
            >
              <Switch checked={key.rememberedHere} label="Remember on this computer" onChange={onRemember} />
            </SettingRow>
            <div class="q-claude-row">
              <Button onClick={() => setReplacing(true)}>Replace key</Button>
              {confirmRemove ? (
                <>
                  <Button
                    variant="danger"
                    onClick={() => {
                      setConfirmRemove(false);
                      void keyAction(claudeCommands.keyForget, 'API key removed');
                    }}
                  >
                    Remove from drive & this computer
                  </Button>
                  <Button onClick={() => setConfirmRemove(false)}>Cancel</Button>
                </>
              ) : (
                <Button variant="danger" onClick={() => setConfirmRemove(true)}>
                  Remove key
                </Button>
              )}
            </div>
          </>
        )}
      </section>

      <section class="q-claude-block" aria-label="Model">
        <SectionHeading
          title="Model"
          aside={
            <button
              type="button"
              class="q-key-link"
              disabled={!key?.unlocked}
              onClick={() => loadModels(true)}
            >
              <RefreshCw size={12} class={classes(modelsLoading && 'q-key-spin')} aria-hidden="true" /> refresh list
            </button>
          }
        />
        <SettingRow title="Default model for new chats" description={modelDescription}>
          <select
            class="q-claude-select"
            aria-label="Default model for new chats"
            value={model}
            onChange={(event) => void setModel(event.currentTarget.value)}
          >
            {!listed && <option value={model}>{model}</option>}
            {models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.displayName}
              </option>
            ))}
          </select>
        </SettingRow>
        <SettingRow
          title="Default effort"
          description="How much Claude thinks before answering. Higher is slower and costs more; Default uses the model's own setting."
        >
          <select
            class="q-claude-select"
            aria-label="Default effort"
            value={effort}
            onChange={(event) => void setEffort(event.currentTarget.value)}
          >
            {EFFORTS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </SettingRow>
        <BoolSetting
          name="claude.showThinking"
          title="Show thinking summaries"
          description="Adds a collapsible summary of Claude's reasoning to each reply."
        />
        <BoolSetting
          name="claude.compaction"
          title="Summarize very long chats automatically"
          description="When a chat nears the context limit, Anthropic summarizes earlier messages server-side so the chat can continue."
          label="Automatic summarization"
        />
      </section>

      <section class="q-claude-block" aria-label="Tools in Chat mode">
        <SectionHeading title="Tools in Chat mode" />
        {TOOLS.map(([name, title, description]) => (
          <BoolSetting key={name} name={name} title={title} description={description} />
        ))}
      </section>

      <section class="q-claude-block" aria-label="Instructions for new chats">
        <SectionHeading
          title="Instructions for new chats"
          aside={
            <button
              type="button"
              class="q-key-link"
              disabled={status === null}
              // Pressing it must not blur the field first: leaving the field
              // would store the very edit that reset drops.
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => {
                setPromptEdit(null);
                void settingsStore.set('claude.systemPrompt', defaultPrompt);
              }}
            >
              {' reset'}
            </button>
          }
        />
        <textarea
          class="q-claude-prompt"
          rows={5}
          aria-label="Instructions for new chats"
          value={prompt}
          onInput={(event) => setPromptEdit(event.currentTarget.value)}
          onBlur={() => {
            if (promptEdit === null) return;
            void settingsStore.set('claude.systemPrompt', promptEdit);
            setPromptEdit(null);
          }}
        />
        <p class="q-claude-note">
          Saved when you click away. Each chat keeps the instructions it started with, so changing them never alters an
          existing conversation.
        </p>
      </section>

      <UsageBlock />
    </div>
  );
}

export default ClaudeSection;
