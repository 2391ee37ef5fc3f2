// What the frame reads from parts of the front end that are not here yet. Each goes when its owner
// lands: the transfer list (the transfer engine) and the clipboard file-list monitor.

/** The transfer engine's entries; none until it exists. */
export function transferEntries(): readonly { state: string }[] {
  return [];
}

let clipboardMonitorStarted = false;

/** Starts the local clipboard file-list monitor once per run; it has nothing to start yet. */
export function initLocalClipboardMonitor(): void {
  if (clipboardMonitorStarted) return;
  clipboardMonitorStarted = true;
}
