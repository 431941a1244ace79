// The Welcome window: what QuibOS offers, where to start, the road ahead,
// and whether it opens again at the next start.

import type { LucideIcon } from 'lucide-preact';
import { ArrowRight, Check, FolderOpen, MessageCircle, Palette, Puzzle, SquareTerminal, Usb, Monitor, HardDrive } from 'lucide-preact';
import { Button, Switch } from '../../lib/controls';
import { overlayStore } from '../../shell/overlay';
import { useSetting, settingsStore } from '../../shell/settings';
import { systemStore } from '../../shell/system';
import { Logo } from '../../shell/topbar/TopBar';
import type { PageProps } from '../../shell/windows/page';
import { windowStore } from '../../shell/windows/store';
import './welcome.css';

export const welcomeTexts = {
  welcomeTo: 'Welcome to',
  name: 'QuibOS',
  tagline: 'Your AI workstation, carried on a USB drive.',
  roadAhead: 'The road ahead',
  phase: (n: number) => `Phase ${n} · `,
  showAtStartup: 'Show this at startup',
  eject: 'Eject',
  letsGo: "Let's go",
};

export interface WelcomeCard {
  glyph: LucideIcon;
  title: string;
  text: string;
  action: string;
  open: () => void;
}

export const welcomeCards: readonly WelcomeCard[] = [
  {
    glyph: MessageCircle,
    title: 'Talk to Claude',
    text: 'Chat, attach images, PDFs and code, and keep every conversation on your drive. Bring your own Anthropic API key.',
    action: 'Open Claude',
    open: () => void windowStore.open('claude'),
  },
  {
    glyph: FolderOpen,
    title: 'Your files travel with you',
    text: "Browse your drive and this computer side by side. Everything in My files lives on the USB, and QuibOS's own data is protected from accidents.",
    action: 'Open Files',
    open: () => void windowStore.open('files'),
  },
  {
    glyph: SquareTerminal,
    title: 'Terminal and Linux apps',
    text: 'A real terminal with your own shell, plus every installed app. Everything runs with your normal permissions — never as root.',
    action: 'Open Terminal',
    open: () => void windowStore.open('terminal'),
  },
  {
    glyph: Palette,
    title: 'Make it yours',
    text: 'Pick an accent colour and a live wallpaper. Your look follows you to every computer.',
    action: 'Personalize',
    open: () => void windowStore.open('settings', { section: 'appearance' }),
  },
];

export type PhaseStatus = 'done' | 'here' | 'next' | 'planned';

export const phases: readonly { title: string; status: PhaseStatus; glyph: LucideIcon }[] = [
  { title: 'Portable desktop', status: 'done', glyph: HardDrive },
  { title: 'Claude assistant', status: 'done', glyph: MessageCircle },
  { title: 'Terminal & files', status: 'here', glyph: SquareTerminal },
  { title: 'Computer control', status: 'next', glyph: Monitor },
  { title: 'Plugins & themes', status: 'planned', glyph: Puzzle },
];

/** The line under a phase's title: "Phase {n} · " and its status in words. */
export function phaseLine(n: number, status: PhaseStatus): string {
  const words: Record<PhaseStatus, string> = { here: 'you are here', done: 'done ✓', next: 'next', planned: 'planned' };
  return welcomeTexts.phase(n) + words[status];
}

export function WelcomePage({ winId }: PageProps) {
  const t = welcomeTexts;
  const [seen, setSeen] = useSetting('welcome.seen');
  const boot = systemStore.boot.value;
  const letsGo = () => {
    void settingsStore.set('welcome.seen', true);
    windowStore.close(winId);
  };
  return (
    <div class="welcome">
      <header class="welcome-head">
        <span class="welcome-head__logo" aria-hidden="true">
          <Logo size={68} />
        </span>
        <p class="welcome-head__to">{t.welcomeTo}</p>
        <h1 class="welcome-head__name">{t.name}</h1>
        <p class="welcome-head__tagline">{t.tagline}</p>
        {boot && (
          <span class="welcome-pill">
            <Usb size={14} aria-hidden="true" />
            <span class="welcome-mono" data-field="root">
              {boot.root}
            </span>
          </span>
        )}
      </header>
      <div class="welcome-cards">
        {welcomeCards.map(({ glyph: Glyph, title, text, action, open }) => (
          <article class="welcome-card" key={title}>
            <span class="welcome-card__glyph" aria-hidden="true">
              <Glyph size={18} />
            </span>
            <h2 class="welcome-card__title">{title}</h2>
            <p class="welcome-card__text">{text}</p>
            <button type="button" class="welcome-card__action" onClick={open}>
              {action}
              <ArrowRight size={14} aria-hidden="true" />
            </button>
          </article>
        ))}
      </div>
      <section class="welcome-road" aria-label={t.roadAhead}>
        <h2 class="welcome-road__title">{t.roadAhead}</h2>
        <ol class="welcome-road__phases">
          {phases.map(({ title, status, glyph: Glyph }, index) => (
            <li class={`welcome-phase welcome-phase--${status}`} key={title}>
              <span class="welcome-phase__circle" aria-hidden="true">
                {status === 'done' ? <Check size={16} /> : <Glyph size={16} />}
              </span>
              <span class="welcome-phase__title">{title}</span>
              <span class="welcome-phase__status">{phaseLine(index + 1, status)}</span>
            </li>
          ))}
        </ol>
      </section>
      <footer class="welcome-foot">
        <label class="welcome-foot__startup">
          <Switch label={t.showAtStartup} checked={seen !== true} onChange={(on) => void setSeen(!on)} />
          <span>{t.showAtStartup}</span>
        </label>
        <div class="welcome-foot__buttons">
          <Button onClick={() => overlayStore.askShutdown(true)}>{t.eject}</Button>
          <Button variant="primary" onClick={letsGo}>
            {t.letsGo}
          </Button>
        </div>
      </footer>
    </div>
  );
}
