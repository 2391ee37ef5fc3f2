// Opens a web address outside the application: through the shell's opener inside the window, else
// (or when the opener fails) in a new browser window without an opener.

import { isInShell } from '$lib/shell/core';
import { openUrl } from '$lib/shell/opener';

export async function openExternal(url: string): Promise<void> {
  if (isInShell()) {
    try {
      await openUrl(url);
      return;
    } catch (err) {
      console.warn('openUrl failed, falling back to window.open', err);
    }
  }
  window.open(url, '_blank', 'noopener');
}
