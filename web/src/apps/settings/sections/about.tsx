// The About section: the product, its version and where this session runs.

import type { BootInfo } from '../../../api/session';
import type { SystemInfo } from '../../../api/system';
import { insideProgram } from '../../../lib/bridge';
import { KeyValueRow, Panel } from '../../../lib/controls';
import { UNKNOWN } from '../../../lib/format';
import { systemStore } from '../../../shell/system';
import { Logo } from '../../../shell/topbar/TopBar';

export const aboutTexts = {
  name: 'QuibOS',
  version: (version: string) => `Version ${version}`,
  designPreview: ' · design preview',
  root: 'Portable folder',
  foundVia: 'Found via',
  host: 'Host system',
  session: 'Session',
  runtime: 'Runtime',
  unknownDesktop: 'unknown desktop',
  note: 'QuibOS runs inside your existing Linux session with your normal user permissions. It never asks for root, never modifies the host system, and keeps your data on the drive.',
};

const SOURCES: Readonly<Record<string, string>> = {
  envOverride: 'launch.sh',
  appImage: 'AppImage location',
  executable: 'executable folder',
  development: 'development folder',
};

/** How the portable root was found, in the user's words; an unknown source shows as it is. */
export function foundVia(source: string): string {
  return Object.prototype.hasOwnProperty.call(SOURCES, source) ? SOURCES[source]! : source;
}

export interface AboutRows {
  root: string;
  foundVia: string;
  host: string;
  session: string;
  runtime: string;
}

/** The values of the rows, "—" for each that is not known yet. */
export function aboutRows(boot: BootInfo | null, info: SystemInfo | null): AboutRows {
  return {
    root: boot?.root ?? UNKNOWN,
    foundVia: boot ? foundVia(boot.source) : UNKNOWN,
    host: info ? `${info.osName} (${info.arch})` : UNKNOWN,
    session: info ? `${info.desktop ?? aboutTexts.unknownDesktop} on ${info.display.server}` : UNKNOWN,
    runtime: info ? (info.inAppImage ? 'AppImage' : 'native') : UNKNOWN,
  };
}

export function AboutSection() {
  const t = aboutTexts;
  const boot = systemStore.boot.value;
  const rows = aboutRows(boot, systemStore.info.value);
  return (
    <>
      <div class="settings-about">
        <span class="settings-about__logo" aria-hidden="true">
          <Logo size={72} />
        </span>
        <h2 class="settings-about__name">{t.name}</h2>
        <p class="settings-about__version">
          {t.version(boot?.version ?? UNKNOWN)}
          {!insideProgram && t.designPreview}
        </p>
      </div>
      <Panel>
        <KeyValueRow label={t.root} value={rows.root} mono />
        <KeyValueRow label={t.foundVia} value={rows.foundVia} />
        <KeyValueRow label={t.host} value={rows.host} />
        <KeyValueRow label={t.session} value={rows.session} />
        <KeyValueRow label={t.runtime} value={rows.runtime} />
      </Panel>
      <p class="settings-hint">{t.note}</p>
    </>
  );
}
