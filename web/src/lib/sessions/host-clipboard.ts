// Where a host's clipboard file list goes: the clipboard file-list sync registers its handler here
// when it loads. The session store never sees these lists. Any page that holds a session may get
// one (the connect-by-code page as well as the application frame), so the sync is loaded on the
// first list if no page has loaded it yet.

export type HostClipboardFilesHandler = (sessionId: string, files: unknown[]) => void | Promise<void>;

let handler: HostClipboardFilesHandler | null = null;

export function setHostClipboardFilesHandler(next: HostClipboardFilesHandler | null): void {
  handler = next;
}

/** Loads the clipboard file-list sync, which registers its handler as it loads. */
async function loadSync(): Promise<void> {
  try {
    await import('$lib/clipboard/clipboard-files');
  } catch (err) {
    console.warn('[clipboardFiles] loading the clipboard file-list sync failed', err);
  }
}

export async function deliverHostClipboardFiles(sessionId: string, files: unknown[]): Promise<void> {
  if (!handler) await loadSync();
  if (!handler) {
    console.debug('host clipboard file list ignored: no clipboard file-list sync', sessionId, files.length);
    return;
  }
  try {
    await handler(sessionId, files);
  } catch (err) {
    console.warn('[clipboardFiles] host file list failed', err);
  }
}
