// The Files section: how the Files window shows and opens files, and the
// safety rules the file manager keeps.

import { Panel, SectionHeading, SegmentedChoice, SettingRow, Switch } from '../../../lib/controls';
import { useSetting } from '../../../shell/settings';
import { SectionHead } from './common';
import './files.css';

export const filesSectionTexts = {
  title: 'Files',
  subtitle: 'Browse your drive and this computer.',
  defaultView: 'Default view',
  list: 'List',
  icons: 'Icons',
  showHidden: 'Show hidden files',
  showHiddenText: 'Names starting with a dot. Ctrl+H toggles this in Files.',
  details: 'Details pane',
  detailsText: 'Preview and information about the selected item. Space toggles it.',
  openInQuibOS: 'Open text and images in QuibOS',
  openInQuibOSText: "Double-click shows them in the built-in viewer and editor. Other files open in this computer's default app.",
  openInQuibOSLabel: 'Open in QuibOS',
  safety: 'Safety',
  rules: [
    "Deleting asks first and moves items to the Trash. Files from your USB drive go to the drive's own Trash, never this computer's.",
    "QuibOS's own folders (database, config, data, logs, conversations) are read-only in Files, so a stray click can't break your session.",
    'Copies are written under a temporary name and only appear once complete, then the drive is synced — pulling the USB mid-copy never leaves a broken file.',
    'Double-clicking never runs programs or launchers. Run them from the Terminal if you trust them.',
    'Everything happens with your normal permissions; nothing is ever done as an administrator.',
  ],
};

export function Section() {
  const t = filesSectionTexts;
  const [view, setView] = useSetting('files.view');
  const [showHidden, setShowHidden] = useSetting('files.showHidden');
  const [details, setDetails] = useSetting('files.details');
  const [openInQuibOS, setOpenInQuibOS] = useSetting('files.openInQuibOS');
  const viewOptions = [
    { value: 'list', label: t.list },
    { value: 'grid', label: t.icons },
  ] as const;
  return (
    <>
      <SectionHead title={t.title} subtitle={t.subtitle} />
      <Panel>
        <SettingRow title={t.defaultView}>
          <SegmentedChoice
            options={viewOptions}
            value={view === 'grid' ? 'grid' : 'list'}
            onChange={(value) => void setView(value)}
            label={t.defaultView}
          />
        </SettingRow>
        <SettingRow title={t.showHidden} description={t.showHiddenText}>
          <Switch checked={showHidden === true} onChange={(on) => void setShowHidden(on)} label={t.showHidden} />
        </SettingRow>
        <SettingRow title={t.details} description={t.detailsText}>
          <Switch checked={details !== false} onChange={(on) => void setDetails(on)} label={t.details} />
        </SettingRow>
        <SettingRow title={t.openInQuibOS} description={t.openInQuibOSText}>
          <Switch checked={openInQuibOS !== false} onChange={(on) => void setOpenInQuibOS(on)} label={t.openInQuibOSLabel} />
        </SettingRow>
      </Panel>
      <SectionHeading title={t.safety} />
      <ul class="settings-rules">
        {t.rules.map((rule) => (
          <li key={rule}>{`• ${rule}`}</li>
        ))}
      </ul>
    </>
  );
}
