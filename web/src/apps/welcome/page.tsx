import { pageMount } from '../../shell/windows/page';
import { WelcomePage } from './Welcome';

export const mount = pageMount(WelcomePage);
