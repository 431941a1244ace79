import { pageMount } from '../../shell/windows/page';
import { FilesApp } from './FilesApp';

export const mount = pageMount(FilesApp);
