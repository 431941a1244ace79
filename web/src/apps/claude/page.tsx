import { pageMount } from '../../shell/windows/page';
import { ClaudeApp } from './ClaudeApp';

export const mount = pageMount(() => <ClaudeApp />);
