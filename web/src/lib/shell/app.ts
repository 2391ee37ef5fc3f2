// The app module ("plugin:app|..."): the application's names and version.

import { invoke } from './core';

/** "0.7.1" */
export function getVersion(): Promise<string> {
  return invoke('plugin:app|version');
}

/** "Pellwick Viewer" */
export function getName(): Promise<string> {
  return invoke('plugin:app|name');
}

export function getIdentifier(): Promise<string> {
  return invoke('plugin:app|identifier');
}

/** The window shell's own version. */
export function getShellVersion(): Promise<string> {
  return invoke('plugin:app|shell_version');
}

export function getBundleType(): Promise<string | null> {
  return invoke('plugin:app|bundle_type');
}
