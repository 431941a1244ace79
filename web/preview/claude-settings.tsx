// The design preview's Claude settings section on a page of its own, with
// the preview's settings loaded first: `?claude=setup|locked|unlocked|nokeyring`
// picks the key's sample state.

import { render } from 'preact';
import '../src/lib/styles/base.css';
import { ClaudeSection } from '../src/apps/settings/claude/ClaudeSection';
import { settingsStore } from '../src/shell/settings';

const app = document.getElementById('app')!;
void settingsStore
  .load()
  .catch(() => undefined)
  .then(() => render(<ClaudeSection />, app));
