// The two key forms the Claude window and the Claude settings page show:
// setting up the API key (full size or compact) and unlocking it.

import { Loader2 } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { openExternal } from '../../api/apps';
import { claudeCommands } from '../../api/claude';
import { errorText } from '../../lib/bridge';
import { Button, classes } from '../../lib/controls';
import { showNotification } from '../../shell/notifications';
import type { KeyStatus } from './store';
import './keyForms.css';

/** How the vendor's API keys begin. */
export const API_KEY_PREFIX = 'sk-ant-';
/** The vendor's page where API keys are made. */
export const API_KEY_PAGE = 'https://console.anthropic.com/settings/keys';
export const MIN_PASSPHRASE = 8;

/** The text fields of a secret: no autocompletion, no spell-checking. */
const SECRET_FIELD = { autocomplete: 'off', autocorrect: 'off', autocapitalize: 'off', spellcheck: false } as const;

function Spinner() {
  return <Loader2 class="q-key-spin" size={14} aria-hidden="true" />;
}

export interface KeySetupFormProps {
  /** The settings page's form; the Claude window's is full size. */
  compact?: boolean;
  keyringAvailable: boolean;
  onDone: (status: KeyStatus) => void;
  /** Shown (as "Cancel") when the form replaces a key. */
  onCancel?: () => void;
}

export function KeySetupForm({ compact = false, keyringAvailable, onDone, onCancel }: KeySetupFormProps) {
  const [apiKey, setApiKey] = useState('');
  const [shown, setShown] = useState(false);
  const [passphrase, setPassphrase] = useState('');
  const [repeat, setRepeat] = useState('');
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const keyField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!compact) keyField.current?.focus();
  }, [compact]);

  const trimmed = apiKey.trim();
  const remembering = remember && keyringAvailable;

  const submit = async () => {
    if (busy || !trimmed || !passphrase) return;
    setError(null);
    if (passphrase.length < MIN_PASSPHRASE) {
      setError('Use a passphrase of at least 8 characters.');
      return;
    }
    if (passphrase !== repeat) {
      setError("The passphrases don't match.");
      return;
    }
    setBusy(true);
    try {
      const status = (await claudeCommands.keySetup(trimmed, passphrase, remembering)) as KeyStatus;
      setApiKey('');
      setPassphrase('');
      setRepeat('');
      showNotification(
        'API key saved',
        remembering ? 'Encrypted on your drive and remembered on this computer.' : 'Encrypted on your drive.',
        'success',
      );
      onDone(status);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const getKey = async () => {
    try {
      await openExternal(API_KEY_PAGE);
    } catch (failure) {
      showNotification("Couldn't open browser", errorText(failure), 'error');
    }
  };

  return (
    <form
      class={classes('q-key-form', compact && 'q-key-form--compact')}
      aria-label="Set up the API key"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      {!compact && (
        <header class="q-key-form__head">
          <h2>Connect Claude</h2>
          <p>Use your own Anthropic API key. It's encrypted and stays on your USB drive.</p>
        </header>
      )}
      <label class="q-key-field">
        <span>Anthropic API key</span>
        <span class="q-key-field__row">
          <input
            ref={keyField}
            name="apiKey"
            type={shown ? 'text' : 'password'}
            placeholder={`${API_KEY_PREFIX}…`}
            value={apiKey}
            onInput={(event) => setApiKey(event.currentTarget.value)}
            {...SECRET_FIELD}
          />
          <Button variant="ghost" onClick={() => setShown(!shown)}>
            {shown ? 'Hide' : 'Show'}
          </Button>
        </span>
      </label>
      {trimmed !== '' && !trimmed.startsWith(API_KEY_PREFIX) && (
        <p class="q-key-warning" role="note">
          Anthropic API keys usually start with “{API_KEY_PREFIX}”.
        </p>
      )}
      <label class="q-key-field">
        <span>Passphrase</span>
        <input
          name="passphrase"
          type="password"
          placeholder="8+ characters"
          value={passphrase}
          onInput={(event) => setPassphrase(event.currentTarget.value)}
          {...SECRET_FIELD}
        />
      </label>
      <label class="q-key-field">
        <span>Repeat passphrase</span>
        <input
          name="repeat"
          type="password"
          value={repeat}
          onInput={(event) => setRepeat(event.currentTarget.value)}
          {...SECRET_FIELD}
        />
      </label>
      <label class={classes('q-key-remember', !keyringAvailable && 'q-key-remember--off')}>
        <input
          type="checkbox"
          name="rememberHere"
          checked={remembering}
          disabled={!keyringAvailable}
          onChange={(event) => setRemember(event.currentTarget.checked)}
        />
        <span>
          <strong>Also remember on this computer</strong>
          {" — skips the passphrase here, using this computer's keyring. "}
          {keyringAvailable ? 'Only choose this on a computer you own.' : 'No keyring service is available on this computer.'}
        </span>
      </label>
      {error !== null && (
        <div class="q-key-error" role="alert">
          {error}
        </div>
      )}
      <div class="q-key-form__actions">
        <Button variant="primary" type="submit" disabled={busy || trimmed === '' || passphrase === ''}>
          {busy ? (
            <>
              <Spinner /> Encrypting…
            </>
          ) : (
            'Encrypt & save key'
          )}
        </Button>
        {onCancel && <Button onClick={onCancel}>Cancel</Button>}
      </div>
      <p class="q-key-form__foot">
        <span> Argon2id + XChaCha20-Poly1305 on your drive</span>
        <button type="button" class="q-key-link" onClick={() => void getKey()}>
          Get an API key
        </button>
      </p>
    </form>
  );
}

export interface KeyUnlockFormProps {
  hint: string | null;
  onDone: (status: KeyStatus) => void;
}

export function KeyUnlockForm({ hint, onDone }: KeyUnlockFormProps) {
  const [passphrase, setPassphrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => field.current?.focus(), []);

  const submit = async () => {
    if (busy || passphrase === '') return;
    setError(null);
    setBusy(true);
    try {
      const status = (await claudeCommands.keyUnlock(passphrase)) as KeyStatus;
      setPassphrase('');
      onDone(status);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setError(null);
    try {
      onDone((await claudeCommands.keyForget()) as KeyStatus);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  return (
    <form
      class="q-key-form"
      aria-label="Unlock the API key"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      <header class="q-key-form__head">
        <h2>Unlock Claude</h2>
        <p>
          {'Enter the passphrase for the API key '}
          {hint !== null && <code>{hint}</code>}
          {' stored on this drive.'}
        </p>
      </header>
      <label class="q-key-field">
        <span>Passphrase</span>
        <input
          ref={field}
          name="passphrase"
          type="password"
          value={passphrase}
          onInput={(event) => setPassphrase(event.currentTarget.value)}
          {...SECRET_FIELD}
        />
      </label>
      {error !== null && (
        <div class="q-key-error" role="alert">
          {error}
        </div>
      )}
      <div class="q-key-form__actions">
        <Button variant="primary" type="submit" disabled={busy || passphrase === ''}>
          {busy ? (
            <>
              <Spinner /> Unlocking…
            </>
          ) : (
            'Unlock'
          )}
        </Button>
      </div>
      {removing ? (
        <p class="q-key-form__foot">
          <span>Remove the stored key from this drive?</span>
          <Button variant="danger" onClick={() => void remove()}>
            Remove
          </Button>
          <Button onClick={() => setRemoving(false)}>Cancel</Button>
        </p>
      ) : (
        <p class="q-key-form__foot">
          <button type="button" class="q-key-link" onClick={() => setRemoving(true)}>
            Forgot the passphrase? Remove the key and add it again
          </button>
        </p>
      )}
    </form>
  );
}
