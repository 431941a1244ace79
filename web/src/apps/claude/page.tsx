import { interimPage } from '../interim';

export const mount = interimPage('Claude');
