// The Claude store the Claude window and the Claude settings page share: the
// key's status, the models on offer, and whether either is being loaded.

import { signal } from '@preact/signals';
import { claudeCommands } from '../../api/claude';

/** The vault's state as the core reports it. */
export interface KeyStatus {
  vault: boolean;
  unlocked: boolean;
  source: 'vault' | 'keyring' | null;
  rememberedHere: boolean;
  keyringAvailable: boolean;
  hint: string | null;
}

/** The reply of `claude_status`. */
export interface ClaudeStatus {
  key: KeyStatus;
  defaultModel: string;
  defaultSystemPrompt: string;
  modelsFetchedAt: number | null;
}

/** One model of the models list. */
export interface ModelInfo {
  id: string;
  displayName: string;
  maxInputTokens: number | null;
  maxTokens: number | null;
  vision: boolean;
  pdf: boolean;
  adaptiveThinking: boolean;
  effortLevels: string[];
  compaction: boolean;
  createdAt: string | null;
}

export interface ClaudeStoreCommands {
  status: () => Promise<ClaudeStatus>;
  models: (refresh: boolean) => Promise<ModelInfo[]>;
}

const defaultCommands: ClaudeStoreCommands = {
  status: () => claudeCommands.status<ClaudeStatus>(),
  models: (refresh) => claudeCommands.models<ModelInfo[]>(refresh),
};

export class ClaudeStore {
  /** The last status read; null until the first one. */
  readonly status = signal<ClaudeStatus | null>(null);
  readonly models = signal<readonly ModelInfo[]>([]);
  readonly statusLoading = signal(false);
  readonly modelsLoading = signal(false);

  constructor(private readonly commands: ClaudeStoreCommands = defaultCommands) {}

  /** Reads the status again; rejects with the command's error, keeping the last one. */
  async refreshStatus(): Promise<ClaudeStatus> {
    this.statusLoading.value = true;
    try {
      const status = await this.commands.status();
      this.status.value = status;
      return status;
    } finally {
      this.statusLoading.value = false;
    }
  }

  /** Takes the key status a key command answered, before the next full refresh. */
  setKey(key: KeyStatus): void {
    const current = this.status.value;
    if (current) this.status.value = { ...current, key };
  }

  /** Loads the models list (fetched anew with `refresh`); rejects with the command's error, keeping the last list. */
  async loadModels(refresh: boolean): Promise<readonly ModelInfo[]> {
    this.modelsLoading.value = true;
    try {
      const models = await this.commands.models(refresh);
      this.models.value = models;
      return models;
    } finally {
      this.modelsLoading.value = false;
    }
  }
}

export const claudeStore = new ClaudeStore();
