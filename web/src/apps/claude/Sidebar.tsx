// The Claude window's list of conversations: "New chat", the search field,
// the date groups with rename, pin and a confirmed delete on each row, and
// the key at its foot.

import { Check, Lock, Pencil, Pin, PinOff, Plus, Search, Trash2, X } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { unixNow } from '../../lib/format';
import { classes } from '../../lib/controls';
import { sidebarGroups, texts } from './present';
import type { ClaudeStore } from './store';
import type { Conversation } from './types';

function Row({ store, conversation, active }: { store: ClaudeStore; conversation: Conversation; active: boolean }) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);

  if (renaming !== null) {
    const save = () => {
      const title = renaming.trim();
      setRenaming(null);
      if (title !== '') void store.rename(conversation.id, title);
    };
    return (
      <li class="cl-row cl-row--editing">
        <input
          class="cl-row__field"
          aria-label={texts.rename}
          value={renaming}
          ref={(field) => field?.focus()}
          onInput={(event) => setRenaming(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') save();
            else if (event.key === 'Escape') setRenaming(null);
          }}
        />
        <button type="button" class="cl-icon" aria-label="Save the title" onClick={save}>
          <Check size={13} aria-hidden="true" />
        </button>
      </li>
    );
  }

  return (
    <li class={classes('cl-row', active && 'cl-row--active')} data-conversation={conversation.id}>
      <button type="button" class="cl-row__open" onClick={() => void store.open(conversation.id)}>
        {conversation.title}
      </button>
      {confirming ? (
        <span class="cl-row__actions cl-row__actions--shown">
          <button type="button" class="cl-row__confirm" onClick={() => void store.remove(conversation.id)}>
            {texts.delete}
          </button>
          <button type="button" class="cl-icon" aria-label={texts.cancel} onClick={() => setConfirming(false)}>
            <X size={13} aria-hidden="true" />
          </button>
        </span>
      ) : (
        <span class="cl-row__actions">
          <button
            type="button"
            class="cl-icon"
            aria-label={conversation.pinned ? texts.unpin : texts.pin}
            title={conversation.pinned ? texts.unpin : texts.pin}
            onClick={() => void store.togglePin(conversation.id)}
          >
            {conversation.pinned ? <PinOff size={13} aria-hidden="true" /> : <Pin size={13} aria-hidden="true" />}
          </button>
          <button
            type="button"
            class="cl-icon"
            aria-label={texts.rename}
            title={texts.rename}
            onClick={() => setRenaming(conversation.title)}
          >
            <Pencil size={13} aria-hidden="true" />
          </button>
          <button type="button" class="cl-icon" aria-label={texts.delete} title={texts.delete} onClick={() => setConfirming(true)}>
            <Trash2 size={13} aria-hidden="true" />
          </button>
        </span>
      )}
    </li>
  );
}

export function Sidebar({ store }: { store: ClaudeStore }) {
  const [search, setSearch] = useState('');
  const conversations = store.conversations.value;
  const activeId = store.activeId.value;
  const key = store.status.value?.key;
  const groups = sidebarGroups(conversations, activeId, search, unixNow());

  return (
    <aside class="cl-sidebar" aria-label="Chats">
      <button type="button" class="cl-new" onClick={() => store.newChat()}>
        <Plus size={14} aria-hidden="true" />
        <span>{texts.newChat}</span>
        <kbd>{texts.newChatHint}</kbd>
      </button>
      <label class="cl-search">
        <Search size={13} aria-hidden="true" />
        <input
          type="search"
          placeholder={texts.search}
          aria-label={texts.search}
          value={search}
          onInput={(event) => setSearch(event.currentTarget.value)}
        />
      </label>
      <nav class="cl-groups">
        {groups.length === 0 && <p class="cl-groups__empty">{search === '' ? texts.noChats : texts.noMatches}</p>}
        {groups.map((group) => (
          <section class="cl-group" key={group.name}>
            <h3 class="cl-group__name">{group.name}</h3>
            <ul>
              {group.conversations.map((conversation) => (
                <Row key={conversation.id} store={store} conversation={conversation} active={conversation.id === activeId} />
              ))}
            </ul>
          </section>
        ))}
      </nav>
      {key?.unlocked && (
        <footer class="cl-foot">
          <span class="cl-foot__key">
            {'Key '}
            {key.hint ?? ''}
            {' · '}
            {key.source === 'keyring' ? texts.keySourceHere : texts.keySourceDrive}
          </span>
          <button type="button" class="cl-icon" aria-label={texts.lock} title={texts.lock} onClick={() => void store.lockKey()}>
            <Lock size={13} aria-hidden="true" />
          </button>
        </footer>
      )}
    </aside>
  );
}
