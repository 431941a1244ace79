// The page of an app whose own page is not in this version yet: it says so.

import { Construction } from 'lucide-preact';
import { EmptyState } from '../lib/controls';
import { pageMount, type MountPage } from '../shell/windows/page';

export const notAvailableText = (title: string) => `${title} isn't available in this version yet.`;

export function interimPage(title: string): MountPage {
  return pageMount(() => (
    <div class="app-interim">
      <EmptyState glyph={<Construction size={20} />} title={notAvailableText(title)} />
    </div>
  ));
}
