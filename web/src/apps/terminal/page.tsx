import { pageMount } from '../../shell/windows/page';
import { TerminalApp } from './TerminalApp';

export const mount = pageMount(TerminalApp);
