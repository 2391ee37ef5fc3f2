// Downloads: a host's file written to "<dest>.partial" as its chunks arrive, each chunk answered
// with a credit scaled by the host's pressure, and renamed over the destination at the end. The
// chunk events of one download are written one batch after another through its sink's queue, each
// chunk checked in order against the partial file's length as it would then be.

import { errorText } from '$lib/native/bridge';
import { SeekMode } from '$lib/shell/fs';
import type { DownloadStart } from '../file-op-client';
import { isTerminal, type TransferRecord } from '../types';
import { type ChunkEvent, EngineModule, grantCredit, type LocalFile } from './context';
import { creditFor, decodeBase64, lastPart, WINDOW_CHUNKS } from './rules';

interface DownloadSink {
  partialPath: string;
  destPath: string;
  fileHandle: LocalFile | null;
  bytesWritten: number;
  /** The host has said the total (its `DownloadStarted` answer). */
  started: boolean;
  /** The end mark arrived but was not acted upon yet (before the start answer, or while paused). */
  eofPending: boolean;
  /** The sink's work (writes, the resumption's measure, the finish), one step after another. */
  queue: Promise<void>;
  /** Chunks received and not yet written, in the order they came. */
  pending: ChunkEvent[];
  /** A drain of `pending` is queued or running. */
  draining: boolean;
}

export class Downloads extends EngineModule {
  readonly #sinks = new Map<number, DownloadSink>();

  has(id: number): boolean {
    return this.#sinks.has(id);
  }

  async start(sessionId: string, srcPath: string, destPath: string): Promise<number> {
    await this.ctx.attachListeners();
    const id = this.ctx.takeId();
    const name = lastPart(srcPath);
    const deviceId = this.ctx.session(sessionId)?.targetDeviceId;
    this.ctx.append({
      id,
      sessionId,
      ...(deviceId ? { targetDeviceId: deviceId } : {}),
      direction: 'download',
      srcPath,
      destPath,
      name,
      totalBytes: 0,
      transferredBytes: 0,
      state: 'starting',
      startedAt: this.ctx.now(),
      ackedOffset: 0,
      pressureLevel: this.ctx.pressureOf(sessionId)
    });
    const partialPath = `${destPath}.partial`;
    try {
      const file = await this.ctx.deps.files.open(partialPath, { write: true, create: true, truncate: true });
      // The sink exists before the host is asked: chunks may come before its answer.
      const sink: DownloadSink = {
        partialPath,
        destPath,
        fileHandle: file,
        bytesWritten: 0,
        started: false,
        eofPending: false,
        queue: Promise.resolve(),
        pending: [],
        draining: false
      };
      this.#sinks.set(id, sink);
      let answer: DownloadStart;
      try {
        answer = await this.ctx.deps.fileOps.startDownload(sessionId, id, srcPath, null);
      } catch (err) {
        if (this.startOvertaken(id)) return id;
        throw err;
      }
      const current = this.ctx.get(id);
      if (!current || isTerminal(current.state)) return id;
      this.ctx.hostRegistered.set(id, current.state !== 'paused');
      sink.started = true;
      this.ctx.update(id, (r) => ({ state: r.state === 'paused' ? 'paused' : 'running', totalBytes: answer.total_size }));
      await this.#afterStartAnswer(id, sink);
      return id;
    } catch (err) {
      this.ctx.fail(id, errorText(err));
      await this.#finish(id, false);
      throw err;
    }
  }

  /** An end mark that came before the host's start answer is acted upon now. */
  async #afterStartAnswer(id: number, sink: DownloadSink): Promise<void> {
    if (!sink.eofPending) return;
    sink.queue = sink.queue.then(() => this.#complete(id, sink));
    await sink.queue;
  }

  /**
   * A chunk of a download. Chunks wait in the sink's pending list; one drain per download at a
   * time writes them, each batch in one write, so chunks that come while a write is under way go
   * together in the next.
   */
  onChunk(id: number, event: ChunkEvent): void {
    const sink = this.#sinks.get(id);
    const record = this.ctx.get(id);
    if (!sink || !sink.fileHandle || !record || record.sessionId !== event.session_id) return;
    sink.pending.push(event);
    if (sink.draining) return;
    sink.draining = true;
    sink.queue = sink.queue
      .then(() => this.#drain(id, sink))
      .catch((err) => {
        console.error('[transferStore] download chunk failed', err);
      });
  }

  async #drain(id: number, sink: DownloadSink): Promise<void> {
    try {
      while (sink.pending.length > 0) await this.#writeBatch(id, sink);
    } finally {
      sink.draining = false;
    }
  }

  /**
   * Writes the pending chunks that follow on from the partial file's end in one write, up to the
   * first that does not (checked in order, as each would be alone), then answers each with its
   * credit, sent without waiting for the host's reply: the next write need not wait for it.
   */
  async #writeBatch(id: number, sink: DownloadSink): Promise<void> {
    const ctx = this.ctx;
    const record = ctx.get(id);
    if (this.#sinks.get(id) !== sink || !sink.fileHandle || !record || isTerminal(record.state)) {
      // Cancelled or ended: what is still pending has nothing to go into.
      sink.pending.length = 0;
      return;
    }
    const file = sink.fileHandle;
    const parts: Uint8Array[] = [];
    let end = sink.bytesWritten;
    let refused: string | null = null;
    let eof = false;
    let taken = 0;
    for (const event of sink.pending) {
      if (event.offset !== end) {
        refused = `chunk at offset ${event.offset} does not follow the ${end} bytes written`;
        break;
      }
      let bytes: Uint8Array;
      try {
        bytes = decodeBase64(event.bytes_b64);
      } catch {
        refused = `chunk at offset ${event.offset} is not valid Base64`;
        break;
      }
      taken += 1;
      parts.push(bytes);
      end += bytes.length;
      // A chunk past the announced size is the last one written, as it would be alone: the overrun
      // check below fails the download before anything after it reaches the disk.
      if (sink.started && end > record.totalBytes) break;
      // An end mark closes the batch: what comes after it is the next batch's to judge.
      if (event.eof) {
        eof = true;
        break;
      }
    }
    // A refused chunk ends the download; the ones after it are never looked at.
    sink.pending.splice(0, refused === null ? taken : sink.pending.length);
    const length = end - sink.bytesWritten;
    if (length > 0) {
      try {
        await file.write(parts.length === 1 ? parts[0]! : concat(parts, length));
      } catch (err) {
        ctx.fail(id, `local write failed: ${errorText(err)}`);
        await this.#finish(id, false);
        return;
      }
    }
    // Cancelled while the bytes went out: no credit for a transfer the host has let go.
    if (this.#sinks.get(id) !== sink) return;
    // The chunks written, each as it would have been alone: the count, the overrun, the credit.
    for (const bytes of parts) {
      sink.bytesWritten += bytes.length;
      const total = ctx.get(id)?.totalBytes ?? 0;
      if (sink.started && sink.bytesWritten > total) {
        // More than the host announced: stop before the disk fills with what nobody asked for.
        ctx.update(id, { transferredBytes: sink.bytesWritten });
        ctx.fail(id, `the host sent ${sink.bytesWritten} bytes of a ${total}-byte file`);
        await this.#finish(id, false);
        return;
      }
      const now = ctx.get(id);
      if (!now || now.state === 'paused') continue;
      const credit = creditFor(bytes.length, ctx.pressureOf(now.sessionId));
      // Not awaited: the answer only says the core passed it on, and a refusal is only logged.
      if (credit > 0) void grantCredit(ctx, now.sessionId, id, credit, 'download credit grant failed');
    }
    if (length > 0) ctx.update(id, { transferredBytes: sink.bytesWritten });
    if (refused !== null) {
      ctx.fail(id, refused);
      await this.#finish(id, false);
      return;
    }
    if (!eof) return;
    const now = ctx.get(id);
    if (!now) return;
    if (now.state === 'paused' || !sink.started) {
      // While paused, or before the host's start answer: the end mark waits.
      sink.eofPending = true;
      return;
    }
    await this.#complete(id, sink);
  }

  async #complete(id: number, sink: DownloadSink): Promise<void> {
    const ctx = this.ctx;
    if (this.#sinks.get(id) !== sink) return;
    sink.eofPending = false;
    const record = ctx.get(id);
    if (!record || isTerminal(record.state)) return;
    if (sink.bytesWritten !== record.totalBytes) {
      ctx.fail(id, `download ended at ${sink.bytesWritten} of ${record.totalBytes} bytes`);
      await this.#finish(id, false);
      return;
    }
    const ok = await this.#finish(id, true);
    if (ok) ctx.update(id, { state: 'completed', error: undefined });
    else ctx.update(id, (r) => (isTerminal(r.state) ? null : { state: 'failed', error: r.error ?? 'finalize failed' }));
  }

  /** Closes the sink's file and, when successful, renames the partial file over the destination. */
  async #finish(id: number, successful: boolean): Promise<boolean> {
    const sink = this.#sinks.get(id);
    if (!sink) return false;
    this.#sinks.delete(id);
    let ok = successful;
    const file = sink.fileHandle;
    sink.fileHandle = null;
    if (file) {
      try {
        await file.close();
      } catch (err) {
        console.warn(`download ${id}: close failed`, err);
        ok = false;
      }
    }
    if (ok) {
      // One rename over the destination: the old file stays whole until the new one replaces it.
      try {
        await this.ctx.deps.files.rename(sink.partialPath, sink.destPath);
      } catch (err) {
        const text = errorText(err);
        console.warn(`download ${id}: rename failed: ${text}`);
        this.ctx.update(id, { error: `rename failed: ${text}` });
        ok = false;
      }
    }
    return ok;
  }

  /** After the user's cancel: the sink is dropped and the partial file removed. */
  async cancel(record: TransferRecord): Promise<void> {
    const sink = this.#sinks.get(record.id);
    // Chunks already queued find the sink gone and are dropped.
    await this.#finish(record.id, false);
    await this.ctx.deps.files.remove(sink?.partialPath ?? `${record.destPath}.partial`).catch(() => {});
  }

  /** Goes on with a paused download the host still holds. */
  async continue(id: number, sessionId: string): Promise<void> {
    const sink = this.#sinks.get(id);
    if (sink?.eofPending && sink.started) {
      // The host already sent everything while the transfer was paused.
      sink.queue = sink.queue.then(() => this.#complete(id, sink));
      await sink.queue;
      return;
    }
    await grantCredit(this.ctx, sessionId, id, WINDOW_CHUNKS * this.ctx.chunkBytes, 'resume credit grant failed');
  }

  /** Starts a paused download on the host again, from the partial file's length on disk. */
  async resume(id: number): Promise<void> {
    const ctx = this.ctx;
    const sink = this.#sinks.get(id);
    const record = ctx.get(id);
    if (!sink?.fileHandle || !record) {
      ctx.fail(id, 'Download state lost — restart the transfer');
      return;
    }
    try {
      // What is on disk is what counts: the partial file's length, not a remembered count. It is
      // taken in the write queue, after the chunks that came before the session went, so that it
      // counts them and no write lands while it is taken.
      const file = sink.fileHandle;
      const measured = sink.queue.then(() => file.seek(0, SeekMode.End));
      sink.queue = measured.then(
        () => {},
        () => {}
      );
      const onDisk = await measured;
      if (this.#sinks.get(id) !== sink || ctx.get(id)?.state !== 'paused') return;
      sink.bytesWritten = onDisk;
      sink.eofPending = false;
      sink.started = false;
      ctx.update(id, { transferredBytes: onDisk });
      const answer = await ctx.deps.fileOps.startDownload(record.sessionId, id, record.srcPath, onDisk);
      if (this.#sinks.get(id) !== sink || ctx.get(id)?.state !== 'paused') return;
      if (answer.total_size < sink.bytesWritten) {
        throw new Error(`the host's file has ${answer.total_size} bytes, fewer than the ${sink.bytesWritten} already received`);
      }
      sink.started = true;
      ctx.hostRegistered.set(id, true);
      ctx.update(id, { state: 'running', error: undefined, totalBytes: answer.total_size });
      await grantCredit(
        ctx,
        record.sessionId,
        id,
        WINDOW_CHUNKS * ctx.chunkBytes,
        'resume download credit grant failed'
      );
      await this.#afterStartAnswer(id, sink);
    } catch (err) {
      ctx.fail(id, `Resume failed: ${errorText(err)}`);
      await this.#finish(id, false);
    }
  }

  /** Opens a restored download's partial file again; its length on disk is where it goes on. */
  async reopen(record: TransferRecord): Promise<void> {
    const partialPath = `${record.destPath}.partial`;
    const file = await this.ctx.deps.files.open(partialPath, { write: true, append: true, create: true });
    // Resume from what is on disk: the manifest may lag behind the last writes.
    const onDisk = await file.seek(0, SeekMode.End);
    this.#sinks.set(record.id, {
      partialPath,
      destPath: record.destPath,
      fileHandle: file,
      bytesWritten: onDisk,
      started: false,
      eofPending: false,
      queue: Promise.resolve(),
      pending: [],
      draining: false
    });
    if (onDisk !== record.transferredBytes) this.ctx.update(record.id, { transferredBytes: onDisk });
  }
}

function concat(parts: readonly Uint8Array[], length: number): Uint8Array {
  const out = new Uint8Array(length);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
