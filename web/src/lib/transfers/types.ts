// The records of the transfer engine, as the transfers page, the file transfer dialog, the frame's
// badge and the sessions page read them. A record is never changed in place: every change replaces
// it and the list.

export type TransferDirection = 'upload' | 'download' | 'crossHost' | 'copy';

export type PauseReason = 'user' | 'session';

export type TransferState = 'starting' | 'running' | 'paused' | 'completed' | 'failed' | 'cancelled';

export interface TransferRecord {
  /** The transfer id; also the `transfer_id` the host knows it by. */
  readonly id: number;
  /** The session it runs on (for `crossHost`, the source session). */
  readonly sessionId: string;
  /** That session's device when the transfer was made; re-links it to a new session of the device. */
  readonly targetDeviceId?: string;
  readonly destSessionId?: string;
  readonly destDeviceId?: string;
  readonly direction: TransferDirection;
  /** Local for uploads, on the host otherwise. */
  readonly srcPath: string;
  /** On the host for uploads and `crossHost`, local for downloads. */
  readonly destPath: string;
  readonly name: string;
  /** 0 until known for downloads and `crossHost`. */
  readonly totalBytes: number;
  readonly transferredBytes: number;
  readonly state: TransferState;
  /** Milliseconds since the Unix epoch. */
  readonly startedAt: number;
  /** Uploads: the highest offset the host confirmed as written. */
  readonly ackedOffset: number;
  /** The session's last pressure level (0-255), 0 when none is known. */
  readonly pressureLevel: number;
  readonly mtimeUnixSeconds?: number;
  /**
   * Why a paused transfer is paused: `user` when the user paused it (it waits for the user's
   * Resume), `session` when its session went away (it resumes by itself when the session is back).
   * Absent in manifests written before the reason was kept: those count as `session`.
   */
  readonly pausedBy?: PauseReason;
  /** The last error, or a hint shown with the transfer. */
  readonly error?: string;
}

/** One file of a host copy (`serverCopy`). */
export interface CopyItem {
  srcPath: string;
  destPath: string;
  name: string;
  size: number;
}

export const TERMINAL_STATES: readonly TransferState[] = ['completed', 'failed', 'cancelled'];

export function isTerminal(state: TransferState): boolean {
  return state === 'completed' || state === 'failed' || state === 'cancelled';
}

/** Running, starting or paused. */
export function isActive(state: TransferState): boolean {
  return !isTerminal(state);
}
