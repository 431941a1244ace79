import { pageMount } from '../../shell/windows/page';
import { SettingsPage } from './Settings';

export const mount = pageMount(SettingsPage);
