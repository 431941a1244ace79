import type { Handlers } from '../host';
import { sampleApps } from '../sample';

export const appsTexts = {
  appLaunch: 'Design preview: applications of this computer can only be started in the real QuibOS.',
};

export function appsHandlers(): Handlers {
  return {
    apps_list: () => sampleApps,
    app_icon: () => null,
    app_launch: () => {
      throw new Error(appsTexts.appLaunch);
    },
    apps_running: () => [],
  };
}
