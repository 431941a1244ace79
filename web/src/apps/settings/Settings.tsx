// The Settings window: a navigation column with one button per section and
// the current section beside it, under the banner of a failed save.

import type { ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { settingsStore } from '../../shell/settings';
import type { PageProps } from '../../shell/windows/page';
import { AboutSection } from './sections/about';
import { AppearanceSection } from './sections/appearance';
import { Shimmer } from './sections/common';
import { DesktopSection } from './sections/desktop';
import { PluginsSection, type ReviewRequest } from './sections/plugins';
import { PrivacySection } from './sections/privacy';
import { StorageSection } from './sections/storage';
import { Section as TerminalSection } from './sections/terminal';
import { FIRST_SECTION, isSectionId, settingsSections, type SectionId } from './section-list';
import './settings.css';

export const settingsTexts = {
  saveFailed: (error: string) => `A setting couldn't be saved: ${error}`,
  navigation: 'Settings sections',
};

/** The height of the placeholder of a section that is loading. */
export const LOADING_HEIGHT = 160;

type SectionModule = { Section: ComponentType };

/** A section loaded on first use: the placeholder until it is in. */
function lazySection(load: () => Promise<SectionModule>): ComponentType {
  let loaded: ComponentType | null = null;
  let loading: Promise<SectionModule> | null = null;
  return function LazySection() {
    const [, setReady] = useState(0);
    useEffect(() => {
      if (loaded) return;
      let live = true;
      loading ??= load();
      loading.then(
        (module) => {
          loaded = module.Section;
          if (live) setReady((n) => n + 1);
        },
        () => {
          // A failed load keeps the placeholder and is tried again at the next showing.
          loading = null;
        },
      );
      return () => {
        live = false;
      };
    }, []);
    const Section = loaded;
    return Section ? <Section /> : <Shimmer height={LOADING_HEIGHT} />;
  };
}

const ClaudeSection = lazySection(() => import('./sections/claude'));
const ComputerSection = lazySection(() => import('./sections/computer'));
const FilesSection = lazySection(() => import('./sections/files'));
const BackupSection = lazySection(() => import('./sections/backup'));

const sectionPages: Readonly<Record<Exclude<SectionId, 'plugins'>, ComponentType>> = {
  claude: ClaudeSection,
  computer: ComputerSection,
  terminal: TerminalSection,
  files: FilesSection,
  appearance: AppearanceSection,
  desktop: DesktopSection,
  backup: BackupSection,
  storage: StorageSection,
  privacy: PrivacySection,
  about: AboutSection,
};

function CurrentSection({ id }: { id: Exclude<SectionId, 'plugins'> }) {
  const Section = sectionPages[id];
  return <Section />;
}

export function SettingsPage({ props }: PageProps) {
  const [current, setCurrent] = useState<SectionId>(() => (isSectionId(props.section) ? props.section : FIRST_SECTION));
  // Every new opening of the window hands it new props: a valid section
  // among them is shown, anything else leaves the current one.
  useEffect(() => {
    if (isSectionId(props.section)) setCurrent(props.section);
  }, [props]);
  // A path to review comes with a number that changes on every request;
  // each number starts one review, however often the section is shown.
  const takenNonce = useRef<unknown>(undefined);
  const request: ReviewRequest | null =
    typeof props.reviewPath === 'string' && props.reviewNonce !== takenNonce.current
      ? { path: props.reviewPath, nonce: props.reviewNonce }
      : null;
  const error = settingsStore.lastError.value;
  return (
    <div class="settings">
      <nav class="settings-nav" aria-label={settingsTexts.navigation}>
        {settingsSections.map(({ id, label, glyph: Glyph }) => (
          <button
            key={id}
            type="button"
            class={`settings-nav__item${id === current ? ' is-current' : ''}`}
            data-section={id}
            aria-current={id === current ? 'page' : undefined}
            onClick={() => setCurrent(id)}
          >
            <Glyph size={16} aria-hidden="true" />
            <span>{label}</span>
          </button>
        ))}
      </nav>
      <div class="settings-content" data-section={current}>
        {error !== null && (
          <div class="settings-banner" role="alert">
            {settingsTexts.saveFailed(error)}
          </div>
        )}
        {current === 'plugins' ? (
          <PluginsSection key={current} request={request} onRequestTaken={(nonce) => (takenNonce.current = nonce)} />
        ) : (
          <CurrentSection key={current} id={current} />
        )}
      </div>
    </div>
  );
}
