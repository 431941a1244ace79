// The Claude window: the conversations on the left, the open one in the
// middle, the composer below. Until the status is known it shows a spinner;
// while the key is locked, the key form instead of the chat.

import { useEffect, useState } from 'preact/hooks';
import { insideProgram } from '../../lib/bridge';
import { registerFileDrop } from '../../shell/filedrop';
import { Spinner } from '../../shell/windows/page';
import { ApprovalCard } from './ApprovalCard';
import { Composer } from './Composer';
import { KeySetupForm, KeyUnlockForm } from './KeyForms';
import { Header, MessageList, ShotViewer } from './Messages';
import { texts } from './present';
import { parseChatParams, type ChatParams } from './params';
import { Sidebar } from './Sidebar';
import { TaskPanel } from './TaskPanel';
import { useClaude, type ClaudeStore } from './store';
import './claude.css';
import './computer.css';

/** Ctrl+N anywhere on the page starts a new chat, unless someone else took the key press. */
function installNewChatKey(store: ClaudeStore): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (event.defaultPrevented || !event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
    if (event.key !== 'n' && event.key !== 'N') return;
    event.preventDefault();
    store.newChat();
  };
  window.addEventListener('keydown', onKey);
  return () => window.removeEventListener('keydown', onKey);
}

/** Outside the program, the design preview's `chat`, `mode`, `task` and `say` parameters, applied once per page. */
let arranged = false;
async function arrange(store: ClaudeStore, params: ChatParams): Promise<void> {
  if (arranged) return;
  arranged = true;
  if (params.chat !== null) await store.open(params.chat);
  if (params.task !== null) {
    // The task waits for the report, which says whether it may be sent.
    store.setMode('computer');
    await store.loadReport();
    await store.send(params.task);
    return;
  }
  if (params.mode !== null) store.setMode(params.mode);
  if (params.say !== null) await store.send(params.say);
}

function ModelsBanner({ store }: { store: ClaudeStore }) {
  const failure = store.modelsError.value;
  if (failure === null) return null;
  return (
    <div class="cl-banner" role="alert">
      <span>
        {texts.modelsFailed}
        {failure}
      </span>
      <button type="button" class="q-button q-button--subtle" onClick={() => void store.loadModels(true).catch(() => {})}>
        {texts.retry}
      </button>
    </div>
  );
}

/** Outside the program files dropped on the window attach through the page; inside, through the host's drop. */
function useDrop(store: ClaudeStore) {
  const [over, setOver] = useState(false);
  if (insideProgram) return { over: false, handlers: {} };
  const carriesFiles = (event: DragEvent) => [...(event.dataTransfer?.types ?? [])].includes('Files');
  return {
    over,
    handlers: {
      onDragOver: (event: DragEvent) => {
        if (!carriesFiles(event)) return;
        event.preventDefault();
        setOver(true);
      },
      onDragLeave: (event: DragEvent) => {
        if (event.currentTarget === event.target) setOver(false);
      },
      onDrop: (event: DragEvent) => {
        if (!carriesFiles(event)) return;
        event.preventDefault();
        setOver(false);
        void store.addFiles([...(event.dataTransfer?.files ?? [])]);
      },
    },
  };
}

export function ClaudeApp() {
  const store = useClaude();
  const drop = useDrop(store);
  const status = store.status.value;
  const unlocked = status?.key.unlocked === true;

  useEffect(() => {
    void store.loadStatus();
    void store.loadConversations();
    const removeKey = installNewChatKey(store);
    const removeDrop = registerFileDrop('claude', (paths) => void store.addPaths(paths, false));
    return () => {
      removeKey();
      removeDrop();
    };
  }, [store]);
  useEffect(() => {
    if (!unlocked) return;
    store.loadModels(false).catch(() => {
      // The banner says so.
    });
    if (!insideProgram) void arrange(store, parseChatParams(location.search));
  }, [store, unlocked]);

  if (!status) {
    return (
      <div class="cl-app cl-app--loading">
        <Spinner />
      </div>
    );
  }
  if (!unlocked) {
    const done = () => void store.loadStatus();
    return (
      <div class="cl-app cl-app--locked">
        {status.key.vault ? (
          <KeyUnlockForm hint={status.key.hint} onDone={done} />
        ) : (
          <KeySetupForm keyringAvailable={status.key.keyringAvailable} onDone={done} />
        )}
      </div>
    );
  }
  return (
    <div class="cl-app" data-file-drop="claude" {...drop.handlers}>
      {drop.over && (
        <div class="cl-drop" aria-hidden="true">
          <strong>{texts.dropTitle}</strong>
          <span>{texts.dropText}</span>
        </div>
      )}
      <Sidebar store={store} />
      <section class="cl-main">
        <ModelsBanner store={store} />
        <Header store={store} />
        <MessageList store={store} />
        <ApprovalCard store={store} />
        <TaskPanel store={store} />
        <Composer store={store} />
      </section>
      <ShotViewer />
    </div>
  );
}
