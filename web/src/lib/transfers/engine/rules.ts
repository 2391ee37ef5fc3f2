// The engine's numbers and the rules built on them: chunk and window sizes, the pacing and the
// credit at a pressure level, the hints shown on paused transfers, and the wire's byte encodings.

export const CHUNK_BYTES = 1_048_576;
export const WINDOW_CHUNKS = 8;
export const MIN_RATE_FACTOR = 0.1;
export const RESUME_CREDIT_BYTES = WINDOW_CHUNKS * CHUNK_BYTES;
export const RECONNECT_POLL_MS = 250;
export const RECONNECT_WAIT_MS = 30_000;
export const RESTORED_HINT = 'Restored from previous session — click Resume';

export const HINT_DISCONNECTED = 'Session disconnected — click Resume to retry';
export const HINT_CLOSED = 'Session closed — click Resume to retry';
export const HINT_OPEN_SESSION = 'Open a session to this device first, then click Resume';
export const HINT_NO_SESSION = 'Session no longer exists';
export const HINT_RECONNECTING = 'Reconnecting…';

/** k = max(0.1, 1 - level / 255). */
export function rateFactor(level: number): number {
  return Math.max(MIN_RATE_FACTOR, 1 - level / 255);
}

/** The pause after each upload chunk at `level`, in milliseconds. */
export function pacingDelayMs(level: number): number {
  if (level <= 0) return 0;
  const wait = Math.floor((1 / rateFactor(level) - 1) * 5);
  return wait > 0 ? wait : 0;
}

/** The credit returned for a received chunk of `length` bytes at `level`. */
export function creditFor(length: number, level: number): number {
  return Math.floor(length * rateFactor(level));
}

/** The web view's own decoder where it has one: many times faster than a loop over a chunk. */
const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

export function decodeBase64(text: string): Uint8Array {
  if (typeof fromBase64 === 'function') return fromBase64.call(Uint8Array, text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** The file name shown for a host path: its last part after "/" or "\", else the whole path. */
export function lastPart(path: string): string {
  const part = path.split(/[/\\]/).at(-1) ?? '';
  return part === '' ? path : part;
}
