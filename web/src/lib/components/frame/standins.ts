// What the frame reads from parts of the front end that are not here yet. Each goes when its owner
// lands: the transfer list (the transfer engine), the session list (the multi-session store) and the
// clipboard file-list monitor.

import { sessionStore } from '$lib/stores/session.svelte';

/** The transfer engine's entries; none until it exists. */
export function transferEntries(): readonly { state: string }[] {
  return [];
}

/** The open sessions, once the session store keeps a list. */
export function sessionEntries(): readonly { everConnected?: boolean }[] {
  const list = (sessionStore as unknown as { list?: readonly { everConnected?: boolean }[] }).list;
  return Array.isArray(list) ? list : [];
}

let clipboardMonitorStarted = false;

/** Starts the local clipboard file-list monitor once per run; it has nothing to start yet. */
export function initLocalClipboardMonitor(): void {
  if (clipboardMonitorStarted) return;
  clipboardMonitorStarted = true;
}
