// Between the hosts of two sessions: a download from the source host (transfer id a) relayed chunk
// by chunk as an upload to the destination host (transfer id b). The list shows one record, a.
// Chunks that come before the destination accepted wait in the relay, in order; chunk events are
// handled one after another through the relay's queue.

import { errorText } from '$lib/native/bridge';
import { multiFileDownloadCredit, multiFileUploadChunk } from '$lib/native/file-commands';
import type { TransferRecord } from '../types';
import { type AckEvent, type ChunkEvent, EngineModule } from './context';
import { decodeBase64, lastPart } from './rules';

interface PendingChunk {
  offset: number;
  bytes: Uint8Array;
  eof: boolean;
}

interface CrossHostRelay {
  srcTransferId: number;
  destTransferId: number;
  srcSessionId: string;
  srcPath: string;
  destSessionId: string;
  destPath: string;
  totalSize: number;
  destAcked: number;
  srcReceived: number;
  destReady: boolean;
  pendingChunks: PendingChunk[];
  eofSeen: boolean;
  finalized: boolean;
  queue: Promise<void>;
}

export class CrossHostRelays extends EngineModule {
  /** Each relay under both of its transfer ids. */
  readonly #relays = new Map<number, CrossHostRelay>();

  async start(srcSessionId: string, srcPath: string, destSessionId: string, destPath: string): Promise<number> {
    const ctx = this.ctx;
    await ctx.attachListeners();
    const a = ctx.takeId();
    const b = ctx.takeId();
    const srcDevice = ctx.session(srcSessionId)?.targetDeviceId;
    const destDevice = ctx.session(destSessionId)?.targetDeviceId;
    ctx.append({
      id: a,
      sessionId: srcSessionId,
      ...(srcDevice ? { targetDeviceId: srcDevice } : {}),
      destSessionId,
      ...(destDevice ? { destDeviceId: destDevice } : {}),
      direction: 'crossHost',
      srcPath,
      destPath,
      name: lastPart(srcPath),
      totalBytes: 0,
      transferredBytes: 0,
      state: 'starting',
      startedAt: ctx.now(),
      ackedOffset: 0,
      pressureLevel: 0
    });
    const relay: CrossHostRelay = {
      srcTransferId: a,
      destTransferId: b,
      srcSessionId,
      srcPath,
      destSessionId,
      destPath,
      totalSize: 0,
      destAcked: 0,
      srcReceived: 0,
      destReady: false,
      pendingChunks: [],
      eofSeen: false,
      finalized: false,
      queue: Promise.resolve()
    };
    this.#relays.set(a, relay);
    this.#relays.set(b, relay);
    try {
      const started = await ctx.deps.fileOps.startDownload(srcSessionId, a, srcPath, null);
      relay.totalSize = started.total_size;
      ctx.update(a, { totalBytes: started.total_size });
      ctx.hostRegistered.set(a, true);
      await ctx.deps.fileOps.startUpload(
        destSessionId,
        b,
        destPath,
        started.total_size,
        started.mtime_unix_seconds,
        null
      );
      if (this.#relays.get(a) !== relay) return a;
      relay.destReady = true;
      ctx.update(a, (r) => (r.state === 'starting' ? { state: 'running' } : null));
      // Chunks that came before the destination accepted go first, in order, behind the queue.
      relay.queue = relay.queue.then(async () => {
        const pending = relay.pendingChunks.splice(0);
        for (const chunk of pending) {
          if (this.#relays.get(a) !== relay) return;
          await this.#forward(relay, chunk);
        }
      });
      await relay.queue;
      return a;
    } catch (err) {
      const text = errorText(err);
      ctx.fail(a, text);
      await this.#cancelBoth(relay);
      throw err;
    }
  }

  /** Asks both hosts to drop their halves and forgets the relay. */
  async #cancelBoth(relay: CrossHostRelay): Promise<void> {
    await this.ctx.deps.fileOps.cancelTransfer(relay.srcSessionId, relay.srcTransferId).catch(() => {});
    await this.ctx.deps.fileOps.cancelTransfer(relay.destSessionId, relay.destTransferId).catch(() => {});
    this.#drop(relay);
  }

  /** After the user's cancel of the relay's record (whose relay may be gone already). */
  async cancel(record: TransferRecord): Promise<void> {
    const relay = this.#relays.get(record.id);
    await this.ctx.deps.fileOps.cancelTransfer(record.sessionId, record.id).catch(() => {});
    if (record.destSessionId) {
      await this.ctx.deps.fileOps.cancelTransfer(record.destSessionId, relay?.destTransferId ?? record.id).catch(() => {});
    }
    if (relay) this.#drop(relay);
  }

  #drop(relay: CrossHostRelay): void {
    if (this.#relays.get(relay.srcTransferId) === relay) this.#relays.delete(relay.srcTransferId);
    if (this.#relays.get(relay.destTransferId) === relay) this.#relays.delete(relay.destTransferId);
  }

  /** A chunk from a relay's source host; false when `id` is no relay's source. */
  onChunk(id: number, event: ChunkEvent): boolean {
    const relay = this.#relays.get(id);
    if (!relay || relay.srcTransferId !== id) return false;
    if (event.session_id !== relay.srcSessionId) return true;
    relay.queue = relay.queue.then(() => this.#relayChunk(relay, event)).catch((err) => {
      console.error('[transferStore] cross-host chunk failed', err);
    });
    return true;
  }

  /** The destination host's acknowledgement; false when `id` is no relay's destination. */
  onAck(id: number, event: AckEvent, through: number): boolean {
    const relay = this.#relays.get(id);
    if (!relay || relay.destTransferId !== id) return false;
    if (event.session_id !== relay.destSessionId) return true;
    relay.destAcked = Math.max(relay.destAcked, through);
    void this.#tryFinish(relay);
    return true;
  }

  async #relayChunk(relay: CrossHostRelay, event: ChunkEvent): Promise<void> {
    const ctx = this.ctx;
    if (this.#relays.get(relay.srcTransferId) !== relay) return;
    let bytes: Uint8Array;
    try {
      bytes = decodeBase64(event.bytes_b64);
    } catch {
      ctx.fail(relay.srcTransferId, `chunk at offset ${event.offset} is not valid Base64`);
      this.#drop(relay);
      return;
    }
    if (event.offset !== relay.srcReceived) {
      ctx.fail(relay.srcTransferId, `chunk at offset ${event.offset} does not follow the ${relay.srcReceived} bytes received`);
      await this.#cancelBoth(relay);
      return;
    }
    relay.srcReceived += bytes.length;
    ctx.update(relay.srcTransferId, { transferredBytes: relay.srcReceived });
    const chunk = { offset: event.offset, bytes, eof: event.eof === true };
    if (!relay.destReady) {
      relay.pendingChunks.push(chunk);
      return;
    }
    await this.#forward(relay, chunk);
  }

  async #forward(relay: CrossHostRelay, chunk: PendingChunk): Promise<void> {
    const bridge = await this.ctx.deps.getBridge();
    try {
      if (!bridge) throw new Error('the window shell is not available');
      await multiFileUploadChunk(relay.destSessionId, relay.destTransferId, chunk.offset, chunk.bytes, bridge);
    } catch (err) {
      this.ctx.fail(relay.srcTransferId, `cross-host forward failed: ${errorText(err)}`);
      this.#drop(relay);
      return;
    }
    if (chunk.bytes.length > 0) {
      try {
        await multiFileDownloadCredit(relay.srcSessionId, relay.srcTransferId, chunk.bytes.length, bridge);
      } catch (err) {
        console.warn('cross-host: src credit grant failed', err);
      }
    }
    if (chunk.eof) {
      relay.eofSeen = true;
      await this.#tryFinish(relay);
    }
  }

  async #tryFinish(relay: CrossHostRelay): Promise<void> {
    const ctx = this.ctx;
    if (relay.finalized || !relay.eofSeen || relay.destAcked < relay.totalSize) return;
    if (this.#relays.get(relay.srcTransferId) !== relay) return;
    relay.finalized = true;
    const a = relay.srcTransferId;
    if (relay.srcReceived !== relay.totalSize) {
      ctx.fail(a, `source ended at ${relay.srcReceived} of ${relay.totalSize} bytes`);
      await ctx.deps.fileOps.cancelTransfer(relay.destSessionId, relay.destTransferId).catch(() => {});
      this.#drop(relay);
      return;
    }
    try {
      await ctx.deps.fileOps.finalizeUpload(relay.destSessionId, relay.destTransferId);
      ctx.update(a, (r) =>
        r.state === 'cancelled' ? null : { state: 'completed', transferredBytes: relay.totalSize, error: undefined }
      );
    } catch (err) {
      ctx.fail(a, `finalize failed: ${errorText(err)}`);
    }
    this.#drop(relay);
  }
}
