// A bridge for logic tests that run in Node without a page: the same command handlers as the
// browser tests' fake bridge (the in-memory disk, scripted hosts), with events delivered straight
// to the listeners. Arguments and results are encoded as the shell encodes them (bytes as
// {__bytes}), so the code under test sees what it would see in the application.

import type { AppBridge } from '$lib/native/bridge';
import { Channel } from '$lib/shell/core';
import type { LocalFile, LocalFiles } from '$lib/transfers/engine';
import type { FolderFiles } from '$lib/transfers/folder-transfer.svelte';
import { assertSentByCore } from './contract';
import { numbersOf } from './fake-host-files';

type Outcome = { result: unknown } | { reject: unknown };
type Handler = (cmd: string, args: unknown, headers: unknown) => Outcome | Promise<Outcome> | undefined;

/** A copy as a JSON round trip would give for these plain records, without its cost on large chunks. */
function plainCopy(value: unknown): unknown {
  if (Array.isArray(value)) return typeof value[0] === 'number' ? value.slice() : value.map(plainCopy);
  if (value && typeof value === 'object') {
    const json = (value as { toJSON?: () => unknown }).toJSON;
    if (typeof json === 'function') return json.call(value);
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (v !== undefined) out[k] = plainCopy(v);
    return out;
  }
  return value;
}

function encode(args: unknown): unknown {
  if (args instanceof ArrayBuffer) return { __bytes: numbersOf(new Uint8Array(args)) };
  if (ArrayBuffer.isView(args)) return { __bytes: numbersOf(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
  // A typed array under `bytes` crosses beside the other arguments as bytes (the shell's binary road).
  const keyed = args && typeof args === 'object' ? (args as { bytes?: unknown }).bytes : undefined;
  if (!(keyed instanceof ArrayBuffer) && !ArrayBuffer.isView(keyed)) return plainCopy(args ?? {});
  const out = plainCopy({ ...(args as object), bytes: undefined }) as Record<string, unknown>;
  const view = ArrayBuffer.isView(keyed)
      ? new Uint8Array(keyed.buffer, keyed.byteOffset, keyed.byteLength)
      : new Uint8Array(keyed as ArrayBuffer);
  out.bytes = { __bytes: numbersOf(view) };
  return out;
}

function decode(value: unknown): unknown {
  if (value && typeof value === 'object' && '__bytes' in (value as object)) {
    return Uint8Array.from((value as { __bytes: number[] }).__bytes).buffer;
  }
  return value;
}

export interface NodeCall {
  cmd: string;
  args: unknown;
  headers?: unknown;
}

export class NodeBridge {
  readonly calls: NodeCall[] = [];
  readonly answers = new Map<string, Outcome>();
  #handlers: Handler[] = [];
  #listeners = new Map<string, Set<(payload: unknown) => void>>();
  /** Makes `listen` fail for these events. */
  readonly failListen = new Set<string>();

  use(handler: Handler): void {
    this.#handlers.push(handler);
  }

  async emit(event: string, payload: unknown): Promise<number> {
    assertSentByCore(event, payload);
    // A hop of the event loop, as an event from the native side takes.
    await new Promise((r) => setTimeout(r, 0));
    const targets = [...(this.#listeners.get(event) ?? [])];
    for (const fn of targets) fn(JSON.parse(JSON.stringify(payload)));
    return targets.length;
  }

  listenerCount(event: string): number {
    return this.#listeners.get(event)?.size ?? 0;
  }

  async invokeRaw<T>(cmd: string, args?: unknown, headers?: unknown): Promise<T> {
    const encoded = encode(args);
    const call: NodeCall = { cmd, args: encoded };
    if (headers !== undefined) call.headers = headers;
    this.calls.push(call);
    for (const handler of this.#handlers) {
      const handled = handler(cmd, encoded, headers ?? null);
      if (handled !== undefined) {
        const outcome = await handled;
        if ('reject' in outcome) throw outcome.reject;
        return decode(outcome.result) as T;
      }
    }
    const answer = this.answers.get(cmd);
    if (!answer) throw `Command ${cmd} not found`;
    if ('reject' in answer) throw answer.reject;
    return answer.result as T;
  }

  callsOf(cmd: string): NodeCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** The `AppBridge` the code under test gets. */
  readonly app: AppBridge = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => this.invokeRaw<T>(cmd, args),
    Channel,
    listen: async <T>(event: string, handler: (payload: T) => void) => {
      if (this.failListen.has(event)) throw new Error(`listen ${event} refused`);
      let set = this.#listeners.get(event);
      if (!set) this.#listeners.set(event, (set = new Set()));
      const fn = handler as (payload: unknown) => void;
      set.add(fn);
      return async () => {
        set.delete(fn);
      };
    }
  };

  /** The engine's local files, through the fs commands of this bridge (as the shell's fs module). */
  localFiles(): LocalFiles & FolderFiles {
    const invoke = <T>(cmd: string, args: unknown, headers?: unknown) => this.invokeRaw<T>(`plugin:fs|${cmd}`, args, headers);
    const bytes = (v: unknown) => new Uint8Array(v as ArrayBuffer);
    return {
      open: async (path, options) => {
        const rid = await invoke<number>('open', { path, options });
        const file: LocalFile = {
          read: async (len) => bytes(await invoke('read', { rid, len })),
          write: (data) => invoke<number>('write', data, { rid }),
          seek: (offset, whence) => invoke<number>('seek', { rid, offset, whence }),
          close: async () => {
            await this.invokeRaw('plugin:resources|close', { rid });
          }
        };
        return file;
      },
      rename: (oldPath, newPath) => invoke('rename', { oldPath, newPath }),
      remove: (path) => invoke('remove', { path, options: {} }),
      exists: (path) => invoke<boolean>('exists', { path }),
      mkdir: (path, options) => invoke('mkdir', { path, options }),
      readTextFile: (path) => invoke<string>('read_text_file', { path }),
      writeTextFile: (path, data) => invoke('write_text_file', { path, data, options: {} }),
      stat: (path) => invoke('stat', { path }),
      readDir: (path) => invoke('read_dir', { path })
    };
  }
}
