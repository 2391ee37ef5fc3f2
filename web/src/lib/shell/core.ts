// The front end's side of the window shell's bridge: commands, callbacks and per-call channels.
// Every other module of src/lib/shell/ is built on these three functions and the Channel class.
// The shell (and the browser tests' fake bridge) inject `window.__PV_INTERNALS__` into the pages
// of our own origin at document start; outside the application the object is absent.

/** A command's argument record, or raw bytes for a binary write. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | Uint8Array | number[];

export interface InvokeOptions {
  /** Extra values of a call whose body is raw bytes (the path of a file write, a handle id). */
  headers?: Record<string, unknown>;
}

export interface ShellMetadata {
  currentWindow: { label: string };
  currentWebview: { windowLabel: string; label: string };
}

/** What the shell injects as `window.__PV_INTERNALS__`. */
export interface ShellInternals {
  invoke(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
  transformCallback(callback: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, data: unknown): void;
  metadata: ShellMetadata;
}

declare global {
  interface Window {
    __PV_INTERNALS__?: ShellInternals;
  }
}

/** The error a call rejects with when the page runs outside the application. */
export const NO_SHELL_ERROR = 'the window shell is not available';

/** The shell's interface object, or null outside the application. */
export function shellInternals(): ShellInternals | null {
  if (typeof window === 'undefined') return null;
  return window.__PV_INTERNALS__ ?? null;
}

/** True when the page runs inside the application window. */
export function isInShell(): boolean {
  return shellInternals() !== null;
}

/**
 * Invokes a command: an own command by its name (`multi_open`) or a module command by its id
 * ("plugin:fs|read_dir"). Resolves with the command's result (null when it has none) and rejects
 * with its error value, for our commands and the plugins a plain text.
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}, options?: InvokeOptions): Promise<T> {
  const internals = shellInternals();
  if (!internals) return Promise.reject(NO_SHELL_ERROR);
  return internals.invoke(cmd, args, options) as Promise<T>;
}

/**
 * Registers a function the native side can call by number (through `runCallback`). With `once`
 * the shell forgets it after its first call.
 */
export function transformCallback<T = unknown>(callback: (data: T) => void, once = false): number {
  const internals = shellInternals();
  if (!internals) throw new Error(NO_SHELL_ERROR);
  return internals.transformCallback(callback as (data: unknown) => void, once);
}

export function unregisterCallback(id: number): void {
  shellInternals()?.unregisterCallback(id);
}

type ChannelDelivery<T> = { index: number; message: T } | { index: number; end: true };

/**
 * A per-call data channel: passed as an argument value, it travels as "__CHANNEL__:<id>"; the
 * native side delivers each message as {index, message} with index 0, 1, 2, ... and ends the
 * channel with {index, end: true}. Messages reach `onmessage` once each and in index order: one
 * that arrives early is held until those before it have been delivered.
 */
export class Channel<T = unknown> {
  readonly id: number;
  #onmessage: (message: T) => void = () => {};
  #nextIndex = 0;
  #pending = new Map<number, ChannelDelivery<T>>();
  #ended = false;

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.#onmessage = onmessage;
    this.id = transformCallback<ChannelDelivery<T>>((delivery) => this.#receive(delivery));
  }

  set onmessage(handler: (message: T) => void) {
    this.#onmessage = handler;
  }

  get onmessage(): (message: T) => void {
    return this.#onmessage;
  }

  /** True once the native side has ended the channel and every message before the end was delivered. */
  get ended(): boolean {
    return this.#ended;
  }

  #receive(delivery: ChannelDelivery<T>): void {
    if (this.#ended || !delivery || typeof delivery.index !== 'number') return;
    if (delivery.index < this.#nextIndex) return; // a repeat of one already delivered
    this.#pending.set(delivery.index, delivery);
    for (;;) {
      const next = this.#pending.get(this.#nextIndex);
      if (!next) break;
      this.#pending.delete(this.#nextIndex);
      this.#nextIndex += 1;
      if ('end' in next) {
        this.#ended = true;
        this.#pending.clear();
        unregisterCallback(this.id);
        return;
      }
      this.#onmessage(next.message);
    }
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

/**
 * Something the native side holds for the page under a number (an open file). `close` releases it
 * through "plugin:resources|close" {rid}.
 */
export class Resource {
  readonly rid: number;
  #closed = false;

  constructor(rid: number) {
    this.rid = rid;
  }

  async close(): Promise<void> {
    if (this.#closed) return;
    this.#closed = true;
    await invoke<null>('plugin:resources|close', { rid: this.rid });
  }
}

/** The bytes of a binary answer (an ArrayBuffer; a number array is accepted as well). */
export function toBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  throw new TypeError('expected bytes from the shell');
}
