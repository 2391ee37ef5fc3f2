// The dialog module ("plugin:dialog|..."): the system's file chooser and message box.

import { invoke } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface OpenDialogOptions extends SaveDialogOptions {
  multiple?: boolean;
  directory?: boolean;
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
}

/** Asks where to save; resolves with the chosen path, or null when the user cancels. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { options });
}

/** Asks for files or folders; a list when `multiple`, null when the user cancels. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

export function message(text: string, options: MessageDialogOptions = {}): Promise<null> {
  return invoke('plugin:dialog|message', { message: text, options });
}
