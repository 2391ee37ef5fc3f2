// The opener module ("plugin:opener|..."): addresses in the desktop's default handler, and a file
// shown in its folder. Only mailto:, tel:, http: and https: addresses are opened.

import { invoke } from './core';

export function openUrl(url: string): Promise<null> {
  return invoke('plugin:opener|open_url', { url });
}

export function revealItemInDir(path: string): Promise<null> {
  return invoke('plugin:opener|reveal_item_in_dir', { path });
}
