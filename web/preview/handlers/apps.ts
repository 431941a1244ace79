import type { Handlers } from '../host';
import { sampleApps } from '../sample';

export const appsTexts = {
  appLaunch: 'Design preview: applications of this computer can only be started in the real QuibOS.',
  opening: "Design preview: opening files and links with this computer's apps needs the real QuibOS.",
};

const cannotOpen = () => {
  throw new Error(appsTexts.opening);
};

export function appsHandlers(): Handlers {
  return {
    apps_list: () => sampleApps,
    app_icon: () => null,
    app_launch: () => {
      throw new Error(appsTexts.appLaunch);
    },
    apps_running: () => [],
    files_open: cannotOpen,
    files_open_with: cannotOpen,
    open_external: cannotOpen,
  };
}
