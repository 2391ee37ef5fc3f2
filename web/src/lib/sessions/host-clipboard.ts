// Where a host's clipboard file list goes: the clipboard file-list sync registers its handler here
// when it loads. The session store never sees these lists.

export type HostClipboardFilesHandler = (sessionId: string, files: unknown[]) => void | Promise<void>;

let handler: HostClipboardFilesHandler | null = null;

export function setHostClipboardFilesHandler(next: HostClipboardFilesHandler | null): void {
  handler = next;
}

export async function deliverHostClipboardFiles(sessionId: string, files: unknown[]): Promise<void> {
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
