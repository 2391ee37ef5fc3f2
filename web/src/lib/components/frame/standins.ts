// What the frame reads from parts of the front end that are not here yet. Each goes when its owner
// lands: the clipboard file-list monitor.

let clipboardMonitorStarted = false;

/** Starts the local clipboard file-list monitor once per run; it has nothing to start yet. */
export function initLocalClipboardMonitor(): void {
  if (clipboardMonitorStarted) return;
  clipboardMonitorStarted = true;
}
