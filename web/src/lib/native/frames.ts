// The local frame server of native decoding: its address and its messages.

import type { NativeWsInfo } from './records';

/**
 * The WebSocket address of a session's pictures. The server compares the query values byte for
 * byte without percent-decoding, so they are written as they are (session ids are UUIDs).
 */
export function frameServerUrl(info: NativeWsInfo, sessionId: string): string {
  return `ws://127.0.0.1:${info.port}/?session=${sessionId}&token=${info.token}`;
}

export interface FrameMessage {
  /** Frames handed to the native decoder since the previous picture (saturates at 2^32 - 1). */
  decodedFrames: number;
  /** One JPEG picture of the newest decoded frame. */
  jpeg: Uint8Array;
}

/** A frame-server message: a 4-byte little-endian count, then the JPEG; null when too short. */
export function parseFrameMessage(data: ArrayBuffer | Uint8Array): FrameMessage | null {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.byteLength < 4) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { decodedFrames: view.getUint32(0, true), jpeg: bytes.subarray(4) };
}
