// The file side of the fake bridge: an in-memory file system behind the shell's fs and path
// commands (this computer's disk), and scripted hosts that answer `multi_file_op`, take upload
// chunks with acknowledgements and send download chunks against credit, each with a file system
// of its own. Installed on a FakeBridge with `FakeHostFiles.install(bridge)`.
//
// Events a host sends go out one after another through one queue per host, after the command that
// caused them has been answered, as the native side does.

import type { FileOp } from '$lib/native/records';

/** Where a host's events go: the fake bridge in browser tests, listeners in Node ones. */
export interface EventSink {
  emit(event: string, payload: unknown): Promise<number>;
}

/** What a fake host installs its command handler on. */
export interface CommandSink extends EventSink {
  use(handler: (cmd: string, args: unknown, headers: unknown) => Outcome | Promise<Outcome> | undefined): void;
}

type Outcome = { result: unknown } | { reject: unknown };

// ---- This computer's disk ------------------------------------------------------------------------

type FsNode =
  | { kind: 'file'; data: Uint8Array; size: number; mtime: number }
  | { kind: 'dir'; mtime: number }
  | { kind: 'symlink'; target: string; mtime: number };

interface OpenFile {
  path: string;
  pos: number;
  read: boolean;
  write: boolean;
  append: boolean;
}

const ENOENT = 'No such file or directory (os error 2)';
const EEXIST = 'File exists (os error 17)';
const EISDIR = 'Is a directory (os error 21)';
const ENOTDIR = 'Not a directory (os error 20)';
const EBADF = 'Bad file descriptor (os error 9)';

function normalise(path: string): string {
  const parts: string[] = [];
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return `/${parts.join('/')}`;
}

function parentOf(path: string): string {
  const cut = path.lastIndexOf('/');
  return cut <= 0 ? '/' : path.slice(0, cut);
}

/** The bytes as a list of numbers (a plain loop: Array.from is many times slower on large arrays). */
export function numbersOf(bytes: Uint8Array): number[] {
  const out = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i]!;
  return out;
}

export function bytesOf(value: unknown): Uint8Array {
  if (value && typeof value === 'object' && '__bytes' in value) {
    return Uint8Array.from((value as { __bytes: number[] }).__bytes);
  }
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  throw new Error('expected bytes');
}

/** Deterministic test content: `size` bytes that differ with `seed` and with the offset. */
export function pattern(size: number, seed = 1): Uint8Array {
  const out = new Uint8Array(size);
  let x = (seed * 2654435761) >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

/** Folders the path module resolves to (`BaseDirectory` numbers). */
export const LOCAL_HOME = '/home/tester';
export const LOCAL_FOLDERS: Record<number, string> = {
  2: `${LOCAL_HOME}/.cache`,
  3: `${LOCAL_HOME}/.config`,
  4: `${LOCAL_HOME}/.local/share`,
  7: `${LOCAL_HOME}/Downloads`,
  12: '/tmp',
  14: `${LOCAL_HOME}/.local/share/com.pellwick.viewer`,
  21: LOCAL_HOME
};

/** A fault: return a rejection text for a call to make it fail, or null to let it through. */
export type Fault = (cmd: string, path: string | null, args: unknown) => string | null;

export class MemoryFs {
  readonly nodes = new Map<string, FsNode>([['/', { kind: 'dir', mtime: 0 }]]);
  /** Every command taken, with the path it named ("" when none). */
  readonly log: { cmd: string; path: string }[] = [];
  readonly faults: Fault[] = [];
  #files = new Map<number, OpenFile>();
  #nextRid = 70_001;
  #tearNext: string | null = null;
  now = () => Date.now();

  // ---- Direct access for tests ----

  mkdirp(path: string): void {
    const p = normalise(path);
    if (p === '/') return;
    this.mkdirp(parentOf(p));
    const node = this.nodes.get(p);
    if (!node) this.nodes.set(p, { kind: 'dir', mtime: this.now() });
  }

  writeFile(path: string, content: Uint8Array | string, mtime = this.now()): void {
    const p = normalise(path);
    this.mkdirp(parentOf(p));
    const data = typeof content === 'string' ? new TextEncoder().encode(content) : content.slice();
    this.nodes.set(p, { kind: 'file', data, size: data.length, mtime });
  }

  symlink(path: string, target: string): void {
    const p = normalise(path);
    this.mkdirp(parentOf(p));
    this.nodes.set(p, { kind: 'symlink', target, mtime: this.now() });
  }

  readFile(path: string): Uint8Array | null {
    const node = this.nodes.get(normalise(path));
    return node?.kind === 'file' ? node.data.subarray(0, node.size) : null;
  }

  readText(path: string): string | null {
    const bytes = this.readFile(path);
    return bytes ? new TextDecoder().decode(bytes) : null;
  }

  exists(path: string): boolean {
    return this.nodes.has(normalise(path));
  }

  /** The paths under `folder` (itself excluded), sorted. */
  below(folder: string): string[] {
    const f = normalise(folder);
    const prefix = f === '/' ? '/' : `${f}/`;
    return [...this.nodes.keys()].filter((p) => p.startsWith(prefix)).sort();
  }

  /** Makes the next `write_text_file` to a path ending in `suffix` write half its text, then fail. */
  tearNextTextWrite(suffix: string): void {
    this.#tearNext = suffix;
  }

  get openFiles(): number {
    return this.#files.size;
  }

  // ---- The shell's commands ----

  /** Answers an fs, path or resources command; undefined for any other. */
  handle(cmd: string, args: unknown, headers: unknown): Outcome | undefined {
    if (cmd === 'plugin:resources|close') {
      const rid = (args as { rid?: number }).rid ?? -1;
      if (!this.#files.has(rid)) return undefined;
      this.#files.delete(rid);
      this.log.push({ cmd, path: '' });
      return { result: null };
    }
    if (cmd === 'plugin:path|resolve_directory') {
      const a = args as { directory: number; path: string | null };
      const folder = LOCAL_FOLDERS[a.directory] ?? `${LOCAL_HOME}/dir-${a.directory}`;
      return { result: a.path ? `${folder}/${a.path}` : folder };
    }
    if (!cmd.startsWith('plugin:fs|')) return undefined;
    const name = cmd.slice('plugin:fs|'.length);
    const a = (args ?? {}) as Record<string, unknown>;
    const h = (headers ?? {}) as Record<string, unknown>;
    const rawPath = (typeof a.path === 'string' ? a.path : typeof h.path === 'string' ? h.path : null) as string | null;
    const path = rawPath === null ? null : normalise(rawPath);
    this.log.push({ cmd: name, path: path ?? '' });
    for (const fault of this.faults) {
      const text = fault(name, path, args);
      if (text !== null) return { reject: text };
    }
    try {
      return { result: this.#run(name, path, a, h, args) };
    } catch (err) {
      return { reject: err instanceof Error ? err.message : String(err) };
    }
  }

  #file(path: string): Extract<FsNode, { kind: 'file' }> {
    const node = this.nodes.get(path);
    if (!node) throw new Error(ENOENT);
    if (node.kind === 'dir') throw new Error(EISDIR);
    if (node.kind !== 'file') throw new Error(ENOENT);
    return node;
  }

  #needParent(path: string): void {
    const parent = this.nodes.get(parentOf(path));
    if (!parent) throw new Error(ENOENT);
    if (parent.kind !== 'dir') throw new Error(ENOTDIR);
  }

  #info(node: FsNode) {
    return {
      isFile: node.kind === 'file',
      isDirectory: node.kind === 'dir',
      isSymlink: node.kind === 'symlink',
      size: node.kind === 'file' ? node.size : 0,
      mtime: node.mtime,
      atime: node.mtime,
      birthtime: null,
      readonly: false,
      mode: node.kind === 'dir' ? 0o40755 : 0o100644
    };
  }

  #put(node: Extract<FsNode, { kind: 'file' }>, at: number, bytes: Uint8Array): void {
    const end = at + bytes.length;
    if (end > node.data.length) {
      const grown = new Uint8Array(Math.max(end, node.data.length * 2, 1024));
      grown.set(node.data.subarray(0, node.size));
      node.data = grown;
    }
    node.data.set(bytes, at);
    node.size = Math.max(node.size, end);
    node.mtime = this.now();
  }

  #run(name: string, path: string | null, a: Record<string, unknown>, h: Record<string, unknown>, raw: unknown): unknown {
    const need = (): string => {
      if (path === null) throw new Error('missing path');
      return path;
    };
    switch (name) {
      case 'exists':
        return this.nodes.has(need());
      case 'stat':
      case 'lstat': {
        const node = this.nodes.get(need());
        if (!node) throw new Error(ENOENT);
        return this.#info(node);
      }
      case 'mkdir': {
        const p = need();
        const recursive = (a.options as { recursive?: boolean } | undefined)?.recursive === true;
        const node = this.nodes.get(p);
        if (node) {
          if (recursive && node.kind === 'dir') return null;
          throw new Error(EEXIST);
        }
        if (recursive) this.mkdirp(p);
        else {
          this.#needParent(p);
          this.nodes.set(p, { kind: 'dir', mtime: this.now() });
        }
        return null;
      }
      case 'read_dir': {
        const p = need();
        const node = this.nodes.get(p);
        if (!node) throw new Error(ENOENT);
        if (node.kind !== 'dir') throw new Error(ENOTDIR);
        const prefix = p === '/' ? '/' : `${p}/`;
        return [...this.nodes.entries()]
          .filter(([k]) => k.startsWith(prefix) && !k.slice(prefix.length).includes('/') && k !== p)
          .map(([k, n]) => ({
            name: k.slice(prefix.length),
            isFile: n.kind === 'file',
            isDirectory: n.kind === 'dir',
            isSymlink: n.kind === 'symlink'
          }));
      }
      case 'read_file': {
        const node = this.#file(need());
        return { __bytes: numbersOf(node.data.subarray(0, node.size)) };
      }
      case 'read_text_file':
        return new TextDecoder().decode(this.readFile(need()) ?? this.#file(need()).data);
      case 'write_file':
      case 'write_text_file': {
        const p = need();
        const options = ((name === 'write_file' ? h.options : a.options) ?? {}) as { append?: boolean; createNew?: boolean };
        const bytes = name === 'write_file' ? bytesOf(raw) : new TextEncoder().encode(String(a.data ?? ''));
        this.#needParent(p);
        const existing = this.nodes.get(p);
        if (existing && options.createNew) throw new Error(EEXIST);
        if (existing && existing.kind !== 'file') throw new Error(EISDIR);
        const tear = name === 'write_text_file' && this.#tearNext !== null && p.endsWith(this.#tearNext);
        const keep = options.append && existing ? existing.data.slice(0, existing.size) : new Uint8Array(0);
        const node: Extract<FsNode, { kind: 'file' }> = { kind: 'file', data: keep, size: keep.length, mtime: this.now() };
        this.nodes.set(p, node);
        if (tear) {
          this.#tearNext = null;
          this.#put(node, node.size, bytes.subarray(0, Math.floor(bytes.length / 2)));
          throw new Error('No space left on device (os error 28)');
        }
        this.#put(node, node.size, bytes);
        return null;
      }
      case 'copy_file': {
        const from = normalise(String(a.fromPath));
        const to = normalise(String(a.toPath));
        const src = this.#file(from);
        this.#needParent(to);
        const data = src.data.slice(0, src.size);
        this.nodes.set(to, { kind: 'file', data, size: data.length, mtime: this.now() });
        return null;
      }
      case 'rename': {
        const from = normalise(String(a.oldPath));
        const to = normalise(String(a.newPath));
        const node = this.nodes.get(from);
        if (!node) throw new Error(ENOENT);
        this.#needParent(to);
        const target = this.nodes.get(to);
        if (target?.kind === 'dir' && node.kind !== 'dir') throw new Error(EISDIR);
        // One step, as rename(2): the target is replaced, never missing in between.
        for (const k of [from, ...this.below(from)]) {
          const n = this.nodes.get(k)!;
          this.nodes.delete(k);
          this.nodes.set(to + k.slice(from.length), n);
        }
        return null;
      }
      case 'remove': {
        const p = need();
        const node = this.nodes.get(p);
        if (!node) throw new Error(ENOENT);
        const inside = this.below(p);
        if (inside.length > 0 && !(a.options as { recursive?: boolean } | undefined)?.recursive) {
          throw new Error('Directory not empty (os error 39)');
        }
        for (const k of inside) this.nodes.delete(k);
        this.nodes.delete(p);
        return null;
      }
      case 'open': {
        const p = need();
        const o = (a.options ?? {}) as Record<string, boolean | undefined>;
        let node = this.nodes.get(p);
        if (node && o.createNew) throw new Error(EEXIST);
        if (!node) {
          if (!(o.create || o.createNew)) throw new Error(ENOENT);
          this.#needParent(p);
          node = { kind: 'file', data: new Uint8Array(0), size: 0, mtime: this.now() };
          this.nodes.set(p, node);
        }
        if (node.kind !== 'file') throw new Error(EISDIR);
        if (o.truncate) node.size = 0;
        const rid = this.#nextRid++;
        this.#files.set(rid, {
          path: p,
          pos: 0,
          read: o.read === true || !(o.write || o.append),
          write: o.write === true || o.append === true,
          append: o.append === true
        });
        return rid;
      }
      case 'read': {
        const f = this.#files.get(Number(a.rid));
        if (!f || !f.read) throw new Error(EBADF);
        const node = this.#file(f.path);
        const end = Math.min(node.size, f.pos + Number(a.len));
        const out = node.data.subarray(Math.min(f.pos, node.size), end);
        f.pos = Math.max(f.pos, end);
        return { __bytes: numbersOf(out) };
      }
      case 'write': {
        const f = this.#files.get(Number(h.rid));
        if (!f || !f.write) throw new Error(EBADF);
        const node = this.#file(f.path);
        const bytes = bytesOf(raw);
        const at = f.append ? node.size : f.pos;
        this.#put(node, at, bytes);
        f.pos = at + bytes.length;
        return bytes.length;
      }
      case 'seek': {
        const f = this.#files.get(Number(a.rid));
        if (!f) throw new Error(EBADF);
        const node = this.#file(f.path);
        const whence = Number(a.whence);
        const base = whence === 0 ? 0 : whence === 1 ? f.pos : node.size;
        const pos = base + Number(a.offset);
        if (pos < 0) throw new Error('Invalid argument (os error 22)');
        f.pos = pos;
        return pos;
      }
      default:
        throw new Error(`fs command ${name} is not in the fake`);
    }
  }
}

// ---- A host ----------------------------------------------------------------------------------------

/** An operation as the host receives it. */
export type { FileOp };
type FileOpResult = { kind: string } & Record<string, unknown>;

interface HostUpload {
  id: number;
  dest: string;
  total: number;
  mtime: number;
  data: Uint8Array;
  received: number;
  chunks: number;
}

interface HostDownload {
  id: number;
  src: string;
  data: Uint8Array;
  sent: number;
  credit: number;
  done: boolean;
}

/** What a test may do instead of the host's own answer to an operation. */
export type OpOverride = (op: FileOp) => FileOpResult | 'silent' | undefined;

export const HOST_HOME = '/home/host';
export const HOST_INITIAL_CREDIT = 8 * 1_048_576;

export class ScriptedHost {
  readonly fs = new MemoryFs();
  /** Acknowledge each chunk as it is written; when false, `ack()` does it. */
  autoAck = true;
  /** Send download chunks while credit lasts; when false, nothing is sent until it is set again. */
  sending = true;
  /** Bytes per download chunk. */
  downloadChunkBytes = 1_048_576;
  /** Credit a download starts with, before the viewer grants any. */
  initialCredit = HOST_INITIAL_CREDIT;
  /**
   * The deepest level a recursive listing goes to when the request sets none (a host's own limit,
   * the project's test peer's is 64): deeper entries are left out without saying so, as a host
   * may (`truncated` tells only of its entry limit). Null: no limit.
   */
  recursiveDepth: number | null = null;
  /** Every operation received, in order. */
  readonly ops: FileOp[] = [];
  /**
   * Chunks received: transfer id, offset, length, the highest acknowledgement this host had sent
   * for the transfer by then (what the viewer may have seen, at most), and when (performance.now).
   */
  readonly chunks: { transferId: number; offset: number; length: number; ackedBefore: number; at: number }[] = [];
  readonly #acked = new Map<number, number>();
  /** Credits received. */
  readonly credits: { transferId: number; bytes: number }[] = [];
  readonly uploads = new Map<number, HostUpload>();
  readonly downloads = new Map<number, HostDownload>();
  /** Bytes kept from uploads that did not finish, by destination path (a resumed upload goes on). */
  readonly partials = new Map<string, Uint8Array>();
  #overrides = new Map<string, OpOverride>();
  #queue: Promise<unknown> = Promise.resolve();
  /** Set when the test is over: nothing more is sent into a page that may already show the next test. */
  stopped = false;

  constructor(
    public bridge: EventSink,
    readonly sessionId: string
  ) {
    this.fs.mkdirp(HOST_HOME);
  }

  /** Answers operations of `kind` with `fn` (undefined from it: the host's own answer). */
  override(kind: string, fn: OpOverride): void {
    this.#overrides.set(kind, fn);
  }

  /** Resolves when every event sent so far has reached the page. */
  settled(): Promise<void> {
    return this.#queue.then(() => undefined);
  }

  #send(event: string, payload: Record<string, unknown>): Promise<void> {
    const next = this.#queue.then(() =>
      this.stopped ? 0 : this.bridge.emit(event, { session_id: this.sessionId, ...payload })
    );
    this.#queue = next.catch(() => {});
    return next.then(() => undefined);
  }

  pressure(level: number): Promise<void> {
    return this.#send('multi-file-transfer-pressure-event', { level });
  }

  ack(transferId: number, writtenThrough: number): Promise<void> {
    this.#acked.set(transferId, Math.max(this.#acked.get(transferId) ?? 0, writtenThrough));
    return this.#send('multi-file-transfer-ack-event', { transfer_id: transferId, written_through: writtenThrough });
  }

  chunk(transferId: number, offset: number, bytes: Uint8Array, eof: boolean): Promise<void> {
    return this.#send('multi-file-transfer-chunk-event', {
      transfer_id: transferId,
      offset,
      bytes_b64: Buffer.from(bytes).toString('base64'),
      eof
    });
  }

  /** The session went away: transfers in flight end on this side; partial uploads are kept. */
  dropTransfers(): void {
    for (const u of this.uploads.values()) this.partials.set(u.dest, u.data.slice(0, u.received));
    this.uploads.clear();
    this.downloads.clear();
  }

  /** Handles one of the session's commands; undefined for another session's or another command. */
  handle(cmd: string, args: unknown): Outcome | undefined {
    const a = args as Record<string, unknown>;
    if (a?.sessionId !== this.sessionId) return undefined;
    if (cmd === 'multi_file_op') {
      const req = a.req as { request_id: number; op: FileOp };
      this.ops.push(req.op);
      const override = this.#overrides.get(req.op.kind)?.(req.op);
      if (override === 'silent') return { result: null };
      const result = override ?? this.#answer(req.op);
      void this.#send('multi-file-op-event', { resp: { request_id: req.request_id, result } }).then(() =>
        this.#afterAnswer(req.op, result)
      );
      return { result: null };
    }
    if (cmd === 'multi_file_upload_chunk') {
      const id = Number(a.transferId);
      const offset = Number(a.offset);
      const bytes = bytesOf(a.bytes);
      this.chunks.push({
        transferId: id,
        offset,
        length: bytes.length,
        ackedBefore: this.#acked.get(id) ?? 0,
        at: performance.now()
      });
      const u = this.uploads.get(id);
      if (!u) return { reject: 'no such transfer' };
      if (offset + bytes.length > u.data.length) {
        const grown = new Uint8Array(Math.max(offset + bytes.length, u.total));
        grown.set(u.data);
        u.data = grown;
      }
      u.data.set(bytes, offset);
      u.received = Math.max(u.received, offset + bytes.length);
      u.chunks++;
      if (this.autoAck) void this.ack(id, offset + bytes.length);
      return { result: null };
    }
    if (cmd === 'multi_file_download_credit') {
      const id = Number(a.transferId);
      const bytes = Number(a.bytes);
      this.credits.push({ transferId: id, bytes });
      const d = this.downloads.get(id);
      if (d) {
        d.credit += bytes;
        void this.pump(id);
      }
      return { result: null };
    }
    return undefined;
  }

  #answer(op: FileOp): FileOpResult {
    const err = (code: string, message: string) => ({ kind: 'Error', code, message });
    switch (op.kind) {
      case 'GetHomeDir':
        return { kind: 'GetHomeDir', path: HOST_HOME };
      case 'ListDir': {
        const p = normalise(op.path);
        if (!this.fs.exists(p)) return err('NotFound', `${p}: not found`);
        const entries = this.fs
          .below(p)
          .map((k) => k.slice(p === '/' ? 1 : p.length + 1))
          .filter((name) => !name.includes('/') && (op.show_hidden || !name.startsWith('.')))
          .map((name) => this.#entry(p === '/' ? `/${name}` : `${p}/${name}`, name));
        return { kind: 'ListDir', path: p, entries };
      }
      case 'ListDirRecursive': {
        const p = normalise(op.path);
        if (!this.fs.exists(p)) return err('NotFound', `${p}: not found`);
        // As a host does: without show_hidden, hidden entries and everything inside them are left out.
        const depth = op.max_depth ?? this.recursiveDepth;
        const entries = this.fs
          .below(p)
          .map((k) => k.slice(p === '/' ? 1 : p.length + 1))
          .filter((rel) => op.show_hidden || !rel.split('/').some((part) => part.startsWith('.')))
          .filter((rel) => depth === null || rel.split('/').length <= depth)
          .map((rel) => {
            const { name: _name, ...rest } = this.#entry(p === '/' ? `/${rel}` : `${p}/${rel}`, '');
            return { rel_path: rel, ...rest };
          });
        return { kind: 'ListDirRecursive', path: p, entries, truncated: false };
      }
      case 'MakeDir': {
        const p = normalise(op.path);
        if (this.fs.exists(p)) return err('AlreadyExists', `${p}: already exists`);
        this.fs.mkdirp(p);
        return { kind: 'MakeDir', path: p };
      }
      case 'StartUpload': {
        const id = Number(op.transfer_id);
        const dest = normalise(op.dest_path);
        const total = Number(op.total_size);
        const requested = op.resume_from_offset;
        const kept = this.partials.get(dest);
        const from = requested !== null && kept ? Math.min(requested, kept.length) : 0;
        const data = new Uint8Array(total);
        if (kept && from > 0) data.set(kept.subarray(0, from));
        this.uploads.set(id, { id, dest, total, mtime: Number(op.mtime_unix_seconds), data, received: from, chunks: 0 });
        return { kind: 'UploadStarted', transfer_id: id, resume_offset: from };
      }
      case 'FinalizeUpload': {
        const id = Number(op.transfer_id);
        const u = this.uploads.get(id);
        if (!u) return err('NotFound', `transfer ${id} is not known`);
        if (u.received !== u.total) return err('Other', `received ${u.received} of ${u.total} bytes`);
        this.fs.writeFile(u.dest, u.data.subarray(0, u.total), u.mtime * 1000);
        this.uploads.delete(id);
        this.partials.delete(u.dest);
        return { kind: 'UploadFinalized', transfer_id: id };
      }
      case 'StartDownload': {
        const id = Number(op.transfer_id);
        const src = normalise(op.src_path);
        const data = this.fs.readFile(src);
        if (!data) return err('NotFound', `${src}: not found`);
        const from = Math.min(Number(op.resume_from_offset ?? 0), data.length);
        this.downloads.set(id, { id, src, data: data.slice(), sent: from, credit: this.initialCredit, done: false });
        const node = this.fs.nodes.get(src)!;
        return { kind: 'DownloadStarted', transfer_id: id, total_size: data.length, mtime_unix_seconds: Math.floor(node.mtime / 1000) };
      }
      case 'CancelTransfer': {
        const id = Number(op.transfer_id);
        const u = this.uploads.get(id);
        if (u) this.partials.delete(u.dest);
        this.uploads.delete(id);
        this.downloads.delete(id);
        return { kind: 'Cancelled', transfer_id: id };
      }
      case 'CreateClipboardPasteDir': {
        const dir = `${HOST_HOME}/.clipboard-paste/${this.ops.length}`;
        this.fs.mkdirp(dir);
        return { kind: 'ClipboardPasteDir', dir };
      }
      case 'Delete': {
        let count = 0;
        for (const p of op.paths.map(normalise)) {
          if (!this.fs.exists(p)) continue;
          for (const k of this.fs.below(p)) this.fs.nodes.delete(k);
          this.fs.nodes.delete(p);
          count++;
        }
        return { kind: 'Deleted', count };
      }
      case 'Copy': {
        const destDir = normalise(op.dest_dir);
        let count = 0;
        for (const src of op.src_paths.map(normalise)) {
          const data = this.fs.readFile(src);
          if (!data) return err('NotFound', `${src}: not found`);
          this.fs.writeFile(`${destDir}/${src.slice(src.lastIndexOf('/') + 1)}`, data);
          count++;
        }
        return { kind: 'Copied', count };
      }
      case 'Rename': {
        const from = normalise(op.from_path);
        const to = normalise(op.to_path);
        const outcome = this.fs.handle('plugin:fs|rename', { oldPath: from, newPath: to }, null);
        if (outcome && 'reject' in outcome) return err('Other', String(outcome.reject));
        return { kind: 'Renamed', path: to };
      }
      default:
        return { kind: 'Unknown' };
    }
  }

  #entry(path: string, name: string) {
    const node = this.fs.nodes.get(path)!;
    return {
      name,
      kind: node.kind === 'file' ? 'File' : node.kind === 'dir' ? 'Directory' : 'Symlink',
      size: node.kind === 'file' ? node.size : 0,
      modified_unix_seconds: Math.floor(node.mtime / 1000),
      is_hidden: path.slice(path.lastIndexOf('/') + 1).startsWith('.'),
      is_readonly: false
    };
  }

  #afterAnswer(op: FileOp, result: FileOpResult): void {
    if (op.kind === 'StartDownload' && result.kind === 'DownloadStarted') void this.pump(Number(op.transfer_id));
  }

  /** Sends a download's chunks while it has credit (and `sending` is on). */
  async pump(id: number): Promise<void> {
    const d = this.downloads.get(id);
    if (!d || d.done) return;
    while (this.sending && this.downloads.get(id) === d && !d.done && d.credit > 0) {
      const length = Math.min(this.downloadChunkBytes, d.data.length - d.sent);
      const offset = d.sent;
      d.sent += length;
      d.credit -= Math.max(length, 1);
      const eof = d.sent >= d.data.length;
      if (eof) d.done = true;
      await this.chunk(id, offset, d.data.subarray(offset, offset + length), eof);
    }
  }
}

// ---- Installed on a bridge --------------------------------------------------------------------------

export class FakeHostFiles {
  /** This computer's disk. */
  readonly local = new MemoryFs();
  readonly hosts = new Map<string, ScriptedHost>();
  /** While set, this computer's folder lookups (home, downloads...) answer only once it settles. */
  foldersHeld: Promise<void> | null = null;
  /** While set, this computer's text-file writes wait for it to settle before they happen. */
  textWritesHeld: Promise<void> | null = null;

  private constructor(public bridge: CommandSink) {
    for (const folder of Object.values(LOCAL_FOLDERS)) this.local.mkdirp(folder);
  }

  static install(bridge: CommandSink): FakeHostFiles {
    const files = new FakeHostFiles(bridge);
    bridge.use((cmd, args, headers) => files.#handle(cmd, args, headers));
    return files;
  }

  /** Ends every host's sending (at the end of a test). */
  stop(): void {
    for (const host of this.hosts.values()) {
      host.stopped = true;
      host.sending = false;
    }
  }

  /** Serves another bridge from now on (a new page after a restart), with the same disks. */
  moveTo(bridge: CommandSink): void {
    this.bridge = bridge;
    for (const host of this.hosts.values()) host.bridge = bridge;
    bridge.use((cmd, args, headers) => this.#handle(cmd, args, headers));
  }

  #handle(cmd: string, args: unknown, headers: unknown): Outcome | Promise<Outcome> | undefined {
    const writesHeld = this.textWritesHeld;
    if (writesHeld && cmd === 'plugin:fs|write_text_file') return writesHeld.then(() => this.#handle(cmd, args, headers)!);
    const outcome = this.handle(cmd, args, headers);
    const held = this.foldersHeld;
    if (outcome && held && cmd === 'plugin:path|resolve_directory') return held.then(() => outcome);
    return outcome;
  }

  /** The scripted host of a session (made on first use). */
  host(sessionId: string): ScriptedHost {
    let host = this.hosts.get(sessionId);
    if (!host) this.hosts.set(sessionId, (host = new ScriptedHost(this.bridge, sessionId)));
    return host;
  }

  handle(cmd: string, args: unknown, headers: unknown): Outcome | undefined {
    const local = this.local.handle(cmd, args, headers);
    if (local) return local;
    if (cmd === 'multi_file_op' || cmd === 'multi_file_upload_chunk' || cmd === 'multi_file_download_credit') {
      const sessionId = (args as { sessionId?: string })?.sessionId;
      const host = sessionId ? this.hosts.get(sessionId) : undefined;
      if (!host) return { reject: 'session not running' };
      return host.handle(cmd, args);
    }
    return undefined;
  }
}
