// The application's own commands for files and the clipboard, one typed function each, as in
// commands.ts (and checked against the core's description the same way).

import { invoke, type InvokeArgs } from '$lib/shell/core';
import type { AppBridge } from './bridge';
import type { FileOpRequest } from './records';

/** One line of target `clipboard_diag` in the application log. */
export function logDiagnostic(msg: string): Promise<null> {
  return invoke('log_diagnostic', { msg });
}

export function deleteToTrash(paths: string[]): Promise<number> {
  return invoke('delete_to_trash', { paths });
}

// The transfer engine is handed its bridge (a test hands it one over scripted hosts): these go through
// that bridge when given one, else straight to the shell.

function through<T>(via: AppBridge | undefined, cmd: string, args: InvokeArgs): Promise<T> {
  return via ? via.invoke<T>(cmd, args) : invoke<T>(cmd, args);
}

export function multiFileOp(sessionId: string, req: FileOpRequest, via?: AppBridge): Promise<null> {
  return through(via, 'multi_file_op', { sessionId, req });
}

/**
 * `bytes` go to the shell as they are: its bridge carries a typed array beside the other arguments
 * in shared memory, and the core reads it as it reads the JSON array of byte values other callers send.
 */
export function multiFileUploadChunk(
  sessionId: string,
  transferId: number,
  offset: number,
  bytes: Uint8Array,
  via?: AppBridge
): Promise<null> {
  return through(via, 'multi_file_upload_chunk', { sessionId, transferId, offset, bytes });
}

export function multiFileDownloadCredit(
  sessionId: string,
  transferId: number,
  bytes: number,
  via?: AppBridge
): Promise<null> {
  return through(via, 'multi_file_download_credit', { sessionId, transferId, bytes });
}

export function readLocalClipboardFiles(): Promise<string[]> {
  return invoke('read_local_clipboard_files');
}

export function setClipboardFiles(paths: string[]): Promise<null> {
  return invoke('set_clipboard_files', { paths });
}
