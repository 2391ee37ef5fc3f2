// Uploads: a local file sent to a host in chunks, with at most a window of bytes ahead of the
// host's acknowledgement and a pause after each chunk scaled by the host's pressure. The pump of a
// transfer holds its open file and how far it has sent and the host has confirmed.

import { errorText } from '$lib/native/bridge';
import { multiFileUploadChunk } from '$lib/native/file-commands';
import { SeekMode } from '$lib/shell/fs';
import type { TransferRecord } from '../types';
import { type AckEvent, EngineModule, type LocalFile } from './context';
import { pacingDelayMs, WINDOW_CHUNKS } from './rules';

interface UploadPump {
  srcPath: string;
  totalSize: number;
  fileHandle: LocalFile | null;
  cursor: number;
  acked: number;
  pumping: boolean;
  /** Asked to pump while a loop ran: that loop runs the pump again when it ends. */
  again: boolean;
  finalizing: boolean;
  /**
   * Counts the starts on the host. A resumption starts the transfer over at the offset the host
   * confirms: a loop still waiting on a read or a chunk of the start before must then leave the
   * cursor and the file to the new one.
   */
  start: number;
}

export class Uploads extends EngineModule {
  readonly #pumps = new Map<number, UploadPump>();

  has(id: number): boolean {
    return this.#pumps.has(id);
  }

  async start(
    sessionId: string,
    srcPath: string,
    destPath: string,
    name: string,
    totalSize: number,
    mtimeUnixSeconds: number
  ): Promise<number> {
    const ctx = this.ctx;
    await ctx.attachListeners();
    const id = ctx.takeId();
    const deviceId = ctx.session(sessionId)?.targetDeviceId;
    ctx.append({
      id,
      sessionId,
      ...(deviceId ? { targetDeviceId: deviceId } : {}),
      direction: 'upload',
      srcPath,
      destPath,
      name,
      totalBytes: totalSize,
      transferredBytes: 0,
      state: 'starting',
      startedAt: ctx.now(),
      ackedOffset: 0,
      pressureLevel: ctx.pressureOf(sessionId),
      mtimeUnixSeconds
    });
    let file: LocalFile | null = null;
    try {
      file = await ctx.deps.files.open(srcPath, { read: true });
      this.#pumps.set(id, {
        srcPath,
        totalSize,
        fileHandle: file,
        cursor: 0,
        acked: 0,
        pumping: false,
        again: false,
        finalizing: false,
        start: 0
      });
      // A fresh start sends from 0 whatever offset the host answers.
      try {
        await ctx.deps.fileOps.startUpload(sessionId, id, destPath, totalSize, mtimeUnixSeconds, null);
      } catch (err) {
        if (this.startOvertaken(id)) return id;
        throw err;
      }
      const current = ctx.get(id);
      if (!current || current.state !== 'starting') {
        // Cancelled (or paused by the session watch) while the host was being asked.
        if (current?.state === 'paused') ctx.hostRegistered.set(id, false);
        return id;
      }
      ctx.hostRegistered.set(id, true);
      ctx.update(id, { state: 'running' });
      void this.pump(id);
      return id;
    } catch (err) {
      const text = errorText(err);
      ctx.fail(id, text);
      if (this.#pumps.has(id)) await this.drop(id);
      else await file?.close().catch(() => {});
      throw err;
    }
  }

  /** Forgets the transfer's pump and closes its file. */
  async drop(id: number): Promise<void> {
    const pump = this.#pumps.get(id);
    if (!pump) return;
    this.#pumps.delete(id);
    const file = pump.fileHandle;
    pump.fileHandle = null;
    if (file) await file.close().catch(() => {});
  }

  /** Sends what the window allows; finalizes once everything is sent and confirmed. */
  async pump(id: number): Promise<void> {
    const ctx = this.ctx;
    const chunkBytes = ctx.chunkBytes;
    const pump = this.#pumps.get(id);
    if (!pump || !pump.fileHandle) return;
    if (pump.pumping) {
      // A resumption or an acknowledgement while the loop waits on a read, a chunk or a seek: the
      // loop may already have decided to stop.
      pump.again = true;
      return;
    }
    pump.pumping = true;
    pump.again = false;
    const start = pump.start;
    // Still this loop's transfer: the same pump, its file open, no resumption since it began.
    const ours = () => this.#pumps.get(id) === pump && pump.start === start && pump.fileHandle !== null;
    // The next chunk's read, started while the chunk before it goes out so that the two round trips
    // overlap. Only one read is ever in flight; it moves the file past the cursor, so whatever ends
    // the loop before the bytes are sent first lets it finish and puts the file back at the cursor.
    let ahead: Promise<Uint8Array> | null = null;
    const settle = async (): Promise<boolean> => {
      if (ahead === null) return false;
      const read = ahead;
      ahead = null;
      await read.catch(() => {});
      return true;
    };
    // Puts the file back at the next byte to send, unless the transfer has let go of it.
    const putBack = async (): Promise<void> => {
      if (this.#pumps.get(id) !== pump || !pump.fileHandle) return;
      await pump.fileHandle.seek(pump.cursor, SeekMode.Start).catch((err: unknown) => {
        console.warn(`upload ${id}: seek back failed`, err);
      });
    };
    try {
      const bridge = await ctx.deps.getBridge();
      if (!bridge) return;
      let record = ctx.get(id);
      if (!record || record.state !== 'running') return;
      while (pump.cursor < pump.totalSize && pump.cursor - pump.acked < WINDOW_CHUNKS * chunkBytes) {
        record = ctx.get(id);
        if (!record || record.state !== 'running' || !ours()) return;
        if (pump.cursor < pump.acked) {
          // The host confirmed bytes past the cursor: a chunk of the start before a resumption
          // reached it after all. Sending them again would only repeat what it holds.
          const to = pump.acked;
          await settle();
          try {
            await pump.fileHandle!.seek(to, SeekMode.Start);
          } catch (err) {
            ctx.fail(id, errorText(err));
            await this.drop(id);
            return;
          }
          if (ours()) pump.cursor = to;
          continue;
        }
        let bytes: Uint8Array;
        if (ahead !== null) {
          const read: Promise<Uint8Array> = ahead;
          ahead = null;
          bytes = await read;
        } else {
          bytes = await pump.fileHandle!.read(Math.min(chunkBytes, pump.totalSize - pump.cursor));
        }
        record = ctx.get(id);
        if (!record || record.state !== 'running' || !ours()) {
          // Paused, ended or resumed while the chunk was read: a host that lost the transfer
          // meanwhile would refuse it and fail a transfer that is only paused, and after a
          // resumption it belongs to the start before. The file goes back to the next byte to
          // send (a resumption's own offset), where the next loop reads on.
          await putBack();
          return;
        }
        if (bytes.length === 0) {
          console.warn(`upload ${id}: EOF at ${pump.cursor} < ${pump.totalSize}`);
          // The host would wait for bytes that never come: end the transfer instead.
          ctx.fail(id, `local file ended at ${pump.cursor} of ${pump.totalSize} bytes`);
          await this.drop(id);
          return;
        }
        const session = ctx.get(id)?.sessionId ?? record.sessionId;
        const next = pump.cursor + bytes.length;
        if (next < pump.totalSize && next - pump.acked < WINDOW_CHUNKS * chunkBytes) {
          // The window allows the next chunk whatever the host answers meanwhile: read it now.
          ahead = pump.fileHandle!.read(Math.min(chunkBytes, pump.totalSize - next));
          // Settled where it is taken or in the clean-up; never an unhandled rejection meanwhile.
          void ahead.catch(() => {});
        }
        try {
          await multiFileUploadChunk(session, id, pump.cursor, bytes, bridge);
        } catch (err) {
          // Resumed meanwhile: the clean-up lets the read ahead finish and puts the file back.
          if (!ours()) return;
          await settle();
          if (ctx.get(id)?.state === 'paused' || ctx.session(session)?.status !== 'connected') {
            // Refused because the session went while the chunk was on its way: the transfer is
            // paused (or is about to be, by the session watch), not failed. The chunk counts as
            // unsent; the file goes back to it. A refusal that comes before the page hears of the
            // loss still fails the transfer: the two cannot be told apart then.
            await putBack();
            return;
          }
          ctx.fail(id, errorText(err));
          await this.drop(id);
          return;
        }
        // A resumption while the chunk went out set the cursor to the host's offset: leave it.
        if (!ours()) return;
        pump.cursor += bytes.length;
        const wait = pacingDelayMs(ctx.pressureOf(session));
        if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      }
      if (pump.cursor >= pump.totalSize && pump.acked >= pump.totalSize && !pump.finalizing) {
        record = ctx.get(id);
        if (!record || record.state !== 'running') return;
        pump.finalizing = true;
        try {
          await ctx.deps.fileOps.finalizeUpload(record.sessionId, id);
          ctx.update(id, (r) =>
            r.state === 'cancelled' ? null : { state: 'completed', transferredBytes: pump.totalSize, error: undefined }
          );
        } catch (err) {
          ctx.fail(id, errorText(err));
        }
        await this.drop(id);
      }
    } finally {
      // The read ahead was not sent: the next loop reads from the cursor (a resumption's own
      // offset when one came meanwhile).
      if (await settle()) await putBack();
      if (this.#pumps.get(id) === pump) {
        pump.pumping = false;
        // A call that found this loop busy (a resumption's among them): the pump goes on for it now.
        if (pump.again) void this.pump(id);
      }
    }
  }

  /** The host's acknowledgement of an upload: the window moves on. */
  onAck(id: number, event: AckEvent, through: number): void {
    const ctx = this.ctx;
    const pump = this.#pumps.get(id);
    const record = ctx.get(id);
    if (!pump || !record || record.sessionId !== event.session_id) return;
    pump.acked = Math.max(pump.acked, Math.min(through, pump.totalSize));
    if (record.ackedOffset !== pump.acked || record.transferredBytes !== pump.acked) {
      ctx.update(id, { ackedOffset: pump.acked, transferredBytes: pump.acked });
    }
    void this.pump(id);
  }

  /** Starts a paused upload on the host again, from the offset the host confirms. */
  async resume(id: number): Promise<void> {
    const ctx = this.ctx;
    const record = ctx.get(id);
    const pump = this.#pumps.get(id);
    if (!record || !pump || !pump.fileHandle) {
      ctx.fail(id, 'Upload state lost — restart the transfer');
      return;
    }
    try {
      const offset = await ctx.deps.fileOps.startUpload(
        record.sessionId,
        id,
        record.destPath,
        record.totalBytes,
        record.mtimeUnixSeconds ?? 0,
        pump.acked
      );
      if (!Number.isSafeInteger(offset) || offset < 0 || offset > pump.totalSize) {
        throw new Error(`the host answered resume offset ${offset} for a file of ${pump.totalSize} bytes`);
      }
      if (this.#pumps.get(id) !== pump || ctx.get(id)?.state !== 'paused') return;
      pump.start += 1;
      pump.cursor = offset;
      pump.acked = offset;
      pump.finalizing = false;
      ctx.hostRegistered.set(id, true);
      try {
        await pump.fileHandle!.seek(offset, SeekMode.Start);
      } catch (err) {
        console.warn('resume upload: seek failed', err);
      }
      ctx.update(id, { state: 'running', error: undefined, ackedOffset: offset, transferredBytes: offset });
      void this.pump(id);
    } catch (err) {
      ctx.fail(id, `Resume failed: ${errorText(err)}`);
      await this.drop(id);
    }
  }

  /** Opens a restored upload's file again at the byte it had reached (0 when it cannot seek there). */
  async reopen(record: TransferRecord): Promise<void> {
    const file = await this.ctx.deps.files.open(record.srcPath, { read: true });
    let at = record.transferredBytes;
    try {
      await file.seek(at, SeekMode.Start);
    } catch (err) {
      console.warn(`hydrate upload ${record.id}: seek failed`, err);
      at = 0;
    }
    this.#pumps.set(record.id, {
      srcPath: record.srcPath,
      totalSize: record.totalBytes,
      fileHandle: file,
      cursor: at,
      acked: at,
      pumping: false,
      again: false,
      finalizing: false,
      start: 0
    });
  }
}
