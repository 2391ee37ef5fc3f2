// Binary downloads from the conductor, read chunk by chunk with progress. Only the bearer header
// goes with them; a failure here never signs the user out (the page shows it as it is).

import { ApiError, urlFor, type RequestOptions } from './client';

export interface DownloadProgress {
  signal?: AbortSignal;
  onProgress?: (received: number, total: number) => void;
}

export interface DownloadedFile {
  filename: string;
  bytes: Uint8Array;
}

/** The first double-quoted `filename` value of a content-disposition header, or null. */
export function filenameFromDisposition(header: string | null): string | null {
  if (!header) return null;
  const m = /filename="([^"]+)"/.exec(header);
  return m ? m[1]! : null;
}

export async function downloadBytes(
  options: RequestOptions,
  path: string,
  fallbackName: string,
  progress: DownloadProgress = {}
): Promise<DownloadedFile> {
  const headers: Record<string, string> = {};
  if (options.bearer) headers.Authorization = `Bearer ${options.bearer}`;
  const init: RequestInit = { method: 'GET', headers };
  if (progress.signal) init.signal = progress.signal;
  const response = await fetch(urlFor(options, path), init);

  if (!response.ok) {
    let message = `HTTP ${response.status}`;
    try {
      const body = (await response.json()) as { error?: unknown } | null;
      if (body && typeof body === 'object' && body.error !== undefined && body.error !== null) {
        message = String(body.error);
      }
    } catch {
      // Not JSON: the status stands for the message.
    }
    throw new ApiError(response.status, message);
  }

  const filename = filenameFromDisposition(response.headers.get('content-disposition')) ?? fallbackName;
  const total = Number(response.headers.get('content-length') ?? 0) || 0;

  const reader = response.body?.getReader();
  if (!reader) {
    const bytes = new Uint8Array(await response.arrayBuffer());
    progress.onProgress?.(bytes.length, total === 0 ? bytes.length : total);
    return { filename, bytes };
  }

  const chunks: Uint8Array[] = [];
  let received = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (!value || value.length === 0) continue;
    chunks.push(value);
    received += value.length;
    progress.onProgress?.(received, total);
  }
  const bytes = new Uint8Array(received);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  return { filename, bytes };
}
