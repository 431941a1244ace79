// The design preview's gallery: every shared control on one page, in the
// states that matter, for looking at and for the page tests.

import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { BellOff, Pencil, Plus, Power } from 'lucide-preact';
import '../src/lib/styles/base.css';
import './gallery.css';
import {
  Badge,
  Button,
  EmptyState,
  KeyValueRow,
  LineGraph,
  Modal,
  NoticeBox,
  Panel,
  ProgressBar,
  RingGauge,
  SectionHeading,
  SegmentedChoice,
  SettingRow,
  Switch,
  TwoStepButton,
} from '../src/lib/controls';
import { DisposableStore, listen } from '../src/lib/disposables';
import { formatBytes } from '../src/lib/format';
import { installRootEffects } from '../src/shell/appearance';
import { settingsStore, useSetting } from '../src/shell/settings';

const cpu = [12, 18, 15, 22, 41, 38, 27, 19, 24, 35, 52, 47, 33, 28, 31, 26, 22, 30, 44, 39, 29, 21, 18, 24];
const memory = [48, 49, 49, 51, 52, 52, 53, 55, 54, 54, 56, 57, 57, 56, 58, 59, 59, 60, 61, 60, 61, 62, 62, 63];

const sizes = [
  { value: 0.9, label: '90%' },
  { value: 1, label: '100%' },
  { value: 1.1, label: '110%' },
  { value: 1.25, label: '125%' },
  { value: 1.5, label: '150%' },
];

function Gallery() {
  const [glow, setGlow] = useState(true);
  const [toasts, setToasts] = useSetting('notifications.toasts');
  const [scale, setScale] = useState(1);
  const [dialog, setDialog] = useState<'none' | 'rename' | 'danger'>('none');
  const [log, setLog] = useState<string[]>([]);
  const note = (line: string) => setLog((lines) => [...lines, line]);

  // The page behind the dialogs: records every key it is told of.
  useEffect(() => {
    const page = new DisposableStore();
    page.add(listen(window, 'keydown', (event) => note(`page saw ${event.key}`)));
    page.add(installRootEffects({ inside: false }));
    return () => page.dispose();
  }, []);
  useEffect(() => {
    settingsStore.load().catch((failure: unknown) => note(`settings: ${String(failure)}`));
  }, []);

  return (
    <main class="gallery" data-settings={settingsStore.loaded.value ? 'loaded' : 'loading'}>
      <header class="gallery__head">
        <h1>Shared controls</h1>
        <Badge tone="accent">design preview</Badge>
      </header>

      <div class="gallery__grid">
        <Panel>
          <SectionHeading title="Buttons" aside="36 px high" />
          <div class="gallery__row">
            <Button variant="primary" icon={<Plus size={16} />}>
              New theme
            </Button>
            <Button>Import</Button>
            <Button variant="ghost">Cancel</Button>
            <Button variant="danger">Delete</Button>
            <Button disabled>Disabled</Button>
          </div>
          <div class="gallery__row">
            <TwoStepButton variant="subtle" onConfirm={() => note('cleared')}>
              Clear history
            </TwoStepButton>
            <TwoStepButton confirmLabel="Really remove?" onConfirm={() => note('removed')}>
              Remove plugin
            </TwoStepButton>
          </div>
        </Panel>

        <Panel>
          <SectionHeading title="Settings" aside={<a href="#settings">Reset</a>} />
          <SettingRow title="Cursor light" description="A soft glow follows the pointer on the desktop.">
            <Switch id="glow-switch" label="Cursor light" checked={glow} onChange={setGlow} />
          </SettingRow>
          <SettingRow title="Notification pop-ups" description="Kept as a setting of this preview.">
            <Switch label="Notification pop-ups" checked={toasts} onChange={(on) => void setToasts(on)} />
          </SettingRow>
          <SettingRow title="Locked by your administrator" description="Disabled switches do not react.">
            <Switch label="Locked" checked={true} disabled onChange={() => note('locked switch changed')} />
          </SettingRow>
          <SettingRow title="Interface size">
            <SegmentedChoice label="Interface size" options={sizes} value={scale} onChange={setScale} />
          </SettingRow>
        </Panel>

        <Panel>
          <SectionHeading title="Badges and rows" />
          <div class="gallery__row">
            <Badge>neutral</Badge>
            <Badge tone="accent">accent</Badge>
            <Badge tone="good">connected</Badge>
            <Badge tone="warn">FAT32</Badge>
            <Badge tone="bad">missing</Badge>
          </div>
          <KeyValueRow label="Mount point" value="/media/alex/QUIBOS" mono />
          <KeyValueRow label="File system" value="exfat" />
          <KeyValueRow label="Free" value={formatBytes(40_106_876_928)} />
        </Panel>

        <Panel>
          <SectionHeading title="Meters" aside="Last 90 seconds" />
          <div class="gallery__row gallery__row--center">
            <RingGauge percent={37} size={76} stroke={6} label="CPU 37%">
              <strong>37%</strong>
            </RingGauge>
            <RingGauge percent={82} size={64} stroke={5} label="Memory 82%">
              <strong>82</strong>
              <small>mem</small>
            </RingGauge>
            <LineGraph values={cpu} width={190} height={40} fill label="CPU history" />
            <LineGraph values={memory} width={40} height={14} label="Memory history" />
            <LineGraph values={[20]} width={120} height={36} label="Waiting for samples" />
          </div>
          <div class="gallery__stack">
            <ProgressBar percent={64} label="Backup progress" />
            <ProgressBar percent={8} label="Copy progress" />
          </div>
        </Panel>

        <Panel>
          <SectionHeading title="Notices" />
          <div class="gallery__stack">
            <NoticeBox tone="info" title="Design preview">
              Changes here stay in this browser.
            </NoticeBox>
            <NoticeBox tone="good">Everything is saved to your drive.</NoticeBox>
            <NoticeBox tone="warn" title="FAT32 drive detected">
              FAT32 can't mark files as executable and limits files to 4 GB.
            </NoticeBox>
            <NoticeBox tone="bad" title="A setting couldn't be saved">
              Your QuibOS drive is disconnected. Plug it back in to continue.
            </NoticeBox>
          </div>
        </Panel>

        <Panel>
          <SectionHeading title="Empty state and dialogs" />
          <EmptyState glyph={<BellOff size={20} />} title="No notifications" text="You're all caught up." />
          <div class="gallery__row">
            <Button id="open-dialog" onClick={() => setDialog('rename')}>
              Rename…
            </Button>
            <Button id="open-danger" variant="danger" onClick={() => setDialog('danger')}>
              Shut down…
            </Button>
          </div>
          <ul id="gallery-log" class="gallery__log">
            {log.map((line, index) => (
              <li key={index}>{line}</li>
            ))}
          </ul>
        </Panel>
      </div>

      {dialog === 'rename' && (
        <Modal
          title="Rename conversation"
          glyph={<Pencil size={18} />}
          onClose={() => {
            note('dialog closed');
            setDialog('none');
          }}
          actions={
            <>
              <Button variant="ghost" onClick={() => setDialog('none')}>
                Cancel
              </Button>
              <Button variant="primary" onClick={() => setDialog('none')}>
                Rename
              </Button>
            </>
          }
        >
          <input id="rename-input" class="gallery__input" value="Trip to the lakes" data-autofocus />
        </Modal>
      )}
      {dialog === 'danger' && (
        <Modal
          title="Shut down and eject?"
          glyph={<Power size={18} />}
          tone="danger"
          width={400}
          onClose={() => {
            note('dialog closed');
            setDialog('none');
          }}
          actions={
            <>
              <Button variant="ghost" onClick={() => setDialog('none')}>
                Cancel
              </Button>
              <Button id="danger-primary" variant="primary" onClick={() => setDialog('none')}>
                Shut down
              </Button>
            </>
          }
        >
          QuibOS saves everything, closes, and then powers off the drive so you can unplug it.
        </Modal>
      )}
    </main>
  );
}

render(<Gallery />, document.getElementById('app')!);
