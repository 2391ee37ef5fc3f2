// The process module ("plugin:process|...").

import { invoke } from './core';

export function exit(code = 0): Promise<null> {
  return invoke('plugin:process|exit', { code });
}

export function relaunch(): Promise<null> {
  return invoke('plugin:process|restart');
}
