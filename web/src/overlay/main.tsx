// The control bar page. Inside the program it follows the running task:
// the accent from the settings, the task's status once, then its events as
// the window event "computer". Outside it (the design preview) it shows a
// fixed demonstration chosen by the address parameter "demo".

import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import '../lib/styles/base.css';
import './overlay.css';
import { COMPUTER_WINDOW_EVENT, computerCommands, type ComputerEvent } from '../api/computer';
import { settingsCommands } from '../api/settings';
import { insideProgram, listenWindowEvent, pageReady } from '../lib/bridge';
import { applyAccent } from './accent';
import { ControlBar, type BarActions } from './ControlBar';
import { STARTING_VIEW, applyEvent, demoView, fromStatus, type BarView } from './model';

const ignore = () => {};

/**
 * The buttons' commands; their failures change nothing. The task sends no
 * event for a pause the bar asked for, so once a pause or resume took, the
 * bar reads the status again (`refresh`) and shows "Paused by you." and
 * "Resume" at once.
 */
function commandActions(refresh: () => void): BarActions {
  return {
    showMain: () => void computerCommands.showMain().catch(ignore),
    setPaused: (paused) => void computerCommands.pause(paused).then((done) => done === true && refresh(), ignore),
    stop: () => void computerCommands.stop().catch(ignore),
    decide: (requestId, decision) => void computerCommands.decide(requestId, decision, null).catch(ignore),
  };
}

function LiveBar() {
  const [view, setView] = useState<BarView>(STARTING_VIEW);
  const [actions, setActions] = useState<BarActions>(() => commandActions(ignore));
  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    const catchUp = () =>
      void computerCommands.state().then((status) => {
        if (live) setView(fromStatus(status));
      }, ignore);
    setActions(commandActions(catchUp));
    catchUp();
    listenWindowEvent<ComputerEvent>(COMPUTER_WINDOW_EVENT, (event) => {
      if (live) setView((current) => applyEvent(current, event));
    })
      .then((stop) => {
        if (live) unlisten = stop;
        else stop();
        return pageReady();
      })
      .catch(ignore);
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);
  return <ControlBar view={view} actions={actions} />;
}

function start(): void {
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  void settingsCommands.settingsGetAll().then((settings) => {
    const accent = settings['appearance.accent'];
    applyAccent(typeof accent === 'string' ? accent : 'violet');
  }, ignore);
  const root = document.getElementById('overlay')!;
  if (insideProgram) render(<LiveBar />, root);
  else render(<ControlBar view={demoView(new URLSearchParams(location.search).get('demo'))} actions={commandActions(ignore)} />, root);
}

start();
