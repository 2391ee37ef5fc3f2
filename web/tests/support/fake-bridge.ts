// A stand-in for the window shell's bridge in the browser tests. It installs design.md's globals
// (`window.__PV_INTERNALS__` with invoke, transformCallback, unregisterCallback, runCallback and
// metadata) before any page script runs, so the front end cannot tell it from the shell.
//
// Everything is kept on the test's side: each invoke is recorded with its arguments (serialised as
// the shell receives them, so a Channel shows as "__CHANNEL__:<id>"), answered from a per-command
// table of results and rejections (or held until the test releases it), and the test emits events
// and pushes channel messages into the page. "plugin:event|listen" and "plugin:event|unlisten"
// are answered here as the shell answers them.

import type { Page } from 'playwright-core';
import { assertSentByCore } from './contract';

export interface RecordedCall {
  cmd: string;
  /** The arguments as JSON; a binary argument shows as {__bytes: [...]} */
  args: unknown;
  /** The call's headers (binary writes), else undefined. */
  headers?: unknown;
  /** Milliseconds since the bridge was installed. */
  at: number;
}

/** How a command answers: a value, a rejection, or a function of the arguments. */
export type Answer =
  | { result: unknown }
  | { reject: unknown }
  | { respond: (args: unknown, call: RecordedCall) => { result: unknown } | { reject: unknown } }
  | { hold: true };

/**
 * A handler that answers commands before the answer table (scripted hosts, in-memory file
 * systems); it returns undefined for a command it does not take.
 */
export type CommandHandler = (
  cmd: string,
  args: unknown,
  headers: unknown
) => { result: unknown } | { reject: unknown } | Promise<{ result: unknown } | { reject: unknown }> | undefined;

interface Listener {
  event: string;
  handler: number;
  eventId: number;
  doc: string;
}

interface Held {
  call: RecordedCall;
  settle: (outcome: { ok: unknown } | { err: unknown }) => void;
}

/** Answers of the native side when a test says nothing else (a signed-out, idle application). */
export const DEFAULT_ANSWERS: Record<string, Answer> = {
  auth_state: {
    result: { logged_in: false, email: null, conductor_url: 'https://conductor.pellwick.invalid', token: null }
  },
  sync_auth_token: { result: null },
  multi_open: { result: null },
  multi_close: { result: null },
  multi_host_control: { result: null },
  multi_send_input: { result: null },
  set_native_decode: { result: null },
  multi_set_native_audio: { result: null },
  native_ws_info: { result: { port: 0, token: '00000000-0000-4000-8000-000000000000' } },
  set_keyboard_capture: {
    reject: 'native keyboard capture is macOS-only (other platforms use the in-webview Keyboard Lock API)'
  },
  log_diagnostic: { result: null },
  delete_to_trash: { result: 0 },
  multi_file_op: { result: null },
  multi_file_upload_chunk: { result: null },
  multi_file_download_credit: { result: null },
  read_local_clipboard_files: { result: [] },
  set_clipboard_files: { result: null },
  'plugin:app|version': { result: '0.7.1' },
  'plugin:app|name': { result: 'Pellwick Viewer' },
  'plugin:resources|close': { result: null },
  'plugin:event|emit': { result: null },
  'plugin:event|emit_to': { result: null },
  'plugin:updater|check': { result: null }
};

// Runs in the page before its own scripts. Kept free of closures over test-side values.
export function pageSide(): void {
  type Outcome = { ok: unknown } | { err: unknown };
  const w = window as unknown as Record<string, unknown>;
  // Arguments and outcomes cross to the test as JSON text: the browser's own serialisation of a
  // megabyte as an array of numbers is many times slower than one string.
  const ask = (doc: string, cmd: string, args: unknown, headers: unknown) =>
    (w.__pvFakeInvoke as (d: string, c: string, a: string, h: unknown) => Promise<string>)(
      doc,
      cmd,
      JSON.stringify(args),
      headers
    ).then((text) => JSON.parse(text) as Outcome);
  const doc = `${Date.now()}-${Math.random()}`;
  const callbacks = new Map<number, { fn: (data: unknown) => void; once: boolean }>();
  let nextCallback = 1;

  // A plain loop: Array.from on a large typed array is many times slower.
  const numbers = (bytes: Uint8Array): number[] => {
    const out = new Array<number>(bytes.length);
    for (let i = 0; i < bytes.length; i++) out[i] = bytes[i]!;
    return out;
  };
  const encodeArgs = (args: unknown): unknown => {
    if (args instanceof ArrayBuffer) return { __bytes: numbers(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { __bytes: numbers(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    // The shell receives the arguments serialised: a Channel becomes its "__CHANNEL__:<id>" text;
    // a typed array under `bytes` crosses beside them as bytes, which the core reads as bytes.
    const keyed = args && typeof args === 'object' ? (args as { bytes?: unknown }).bytes : undefined;
    if (!(keyed instanceof ArrayBuffer) && !ArrayBuffer.isView(keyed)) return JSON.parse(JSON.stringify(args ?? {}));
    const out = JSON.parse(JSON.stringify({ ...(args as object), bytes: undefined })) as Record<string, unknown>;
    const view = ArrayBuffer.isView(keyed)
      ? new Uint8Array(keyed.buffer, keyed.byteOffset, keyed.byteLength)
      : new Uint8Array(keyed as ArrayBuffer);
    out.bytes = { __bytes: numbers(view) };
    return out;
  };
  const decodeResult = (value: unknown): unknown => {
    if (value && typeof value === 'object' && '__bytes' in (value as object)) {
      return Uint8Array.from((value as { __bytes: number[] }).__bytes).buffer;
    }
    return value;
  };

  w.__PV_INTERNALS__ = {
    metadata: { currentWindow: { label: 'main' }, currentWebview: { windowLabel: 'main', label: 'main' } },
    transformCallback(fn: (data: unknown) => void, once = false): number {
      const id = nextCallback++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id: number): void {
      callbacks.delete(id);
    },
    runCallback(id: number, data: unknown): void {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(data);
    },
    invoke(cmd: string, args: unknown = {}, options?: { headers?: unknown }): Promise<unknown> {
      let encoded: unknown;
      try {
        encoded = encodeArgs(args);
      } catch (err) {
        return Promise.reject(String(err));
      }
      return ask(doc, cmd, encoded, options?.headers ?? null).then((outcome) => {
        if ('err' in outcome) throw outcome.err;
        return decodeResult(outcome.ok);
      });
    }
  };
  w.__pvFakeCallbackCount = () => callbacks.size;
}

export class FakeBridge {
  readonly calls: RecordedCall[] = [];
  #answers = new Map<string, Answer>(Object.entries(DEFAULT_ANSWERS));
  #handlers: CommandHandler[] = [];
  #listeners: Listener[] = [];
  #held: Held[] = [];
  #nextEventId = 1;
  #channelIndex = new Map<number, number>();
  #currentDoc = '';
  #started = Date.now();
  #page: Page | null = null;
  #detached = false;

  constructor(answers: Record<string, Answer> = {}) {
    for (const [cmd, answer] of Object.entries(answers)) this.#answers.set(cmd, answer);
  }

  /** Installs the globals into every document the page loads from now on, answered by this bridge. */
  async install(page: Page): Promise<void> {
    await FakeBridge.installDispatcher(page, () => this);
    this.attach(page);
  }

  /**
   * Installs the globals into every document `page` loads, each call answered by the bridge that
   * `current` names at that moment (so one page can serve test after test).
   */
  static async installDispatcher(page: Page, current: () => FakeBridge | null): Promise<void> {
    await page.exposeFunction('__pvFakeInvoke', async (doc: string, cmd: string, argsJson: string, headers: unknown) => {
      const bridge = current();
      if (!bridge) return JSON.stringify({ err: 'no fake bridge' });
      return JSON.stringify(await bridge.handleInvoke(doc, cmd, JSON.parse(argsJson) as unknown, headers));
    });
    await page.addInitScript(pageSide);
  }

  /** The page this bridge emits into. */
  attach(page: Page): void {
    this.#page = page;
  }

  /**
   * The test is over: what the fake hosts still send goes nowhere, and a call into the page that
   * its closing or the next test's navigation cuts short is no failure. Events sent after this
   * reach no listener.
   */
  detach(): void {
    this.#detached = true;
  }

  /** Lets `handler` answer the commands it takes, before the answer table. */
  use(handler: CommandHandler): void {
    this.#handlers.push(handler);
  }

  /** Sets how `cmd` answers from now on. */
  answer(cmd: string, answer: Answer): void {
    this.#answers.set(cmd, answer);
  }

  /** Resolves the oldest held call of `cmd`. */
  release(cmd: string, outcome: { result: unknown } | { reject: unknown }): void {
    const i = this.#held.findIndex((h) => h.call.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [held] = this.#held.splice(i, 1);
    held!.settle('result' in outcome ? { ok: outcome.result } : { err: outcome.reject });
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** Waits (up to `timeoutMs`) for a call of `cmd` that matches `predicate`; returns it. */
  async waitForCall(
    cmd: string,
    predicate: (args: Record<string, unknown>) => boolean = () => true,
    timeoutMs = 30_000
  ): Promise<RecordedCall> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const hit = this.calls.find((c) => c.cmd === cmd && predicate(c.args as Record<string, unknown>));
      if (hit) return hit;
      if (Date.now() > deadline) {
        throw new Error(`no call of ${cmd} within ${timeoutMs} ms; calls: ${this.calls.map((c) => c.cmd).join(', ')}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  /** The event names with a live listener in the current document, in subscription order. */
  listenedEvents(): string[] {
    return this.#listeners.filter((l) => l.doc === this.#currentDoc).map((l) => l.event);
  }

  /** Emits a native event to the page's listeners of `event`; resolves with how many it reached. */
  async emit(event: string, payload: unknown): Promise<number> {
    assertSentByCore(event, payload);
    if (this.#detached) return 0;
    const targets = this.#listeners.filter((l) => l.event === event && l.doc === this.#currentDoc);
    for (const l of targets) {
      await this.#runCallback(l.handler, { event, id: l.eventId, payload });
    }
    return targets.length;
  }

  /** The callback id of a channel passed to a recorded call as argument `argName`. */
  channelOf(call: RecordedCall, argName: string): number {
    const value = (call.args as Record<string, unknown>)[argName];
    const m = typeof value === 'string' ? /^__CHANNEL__:(\d+)$/.exec(value) : null;
    if (!m) throw new Error(`argument ${argName} of ${call.cmd} is not a channel: ${JSON.stringify(value)}`);
    return Number(m[1]);
  }

  /** Sends the next message on a channel (indexes count from 0 per channel). */
  async pushChannel(channelId: number, message: unknown, index?: number): Promise<void> {
    const i = index ?? this.#channelIndex.get(channelId) ?? 0;
    this.#channelIndex.set(channelId, Math.max(i + 1, this.#channelIndex.get(channelId) ?? 0));
    await this.#runCallback(channelId, { index: i, message });
  }

  async endChannel(channelId: number): Promise<void> {
    const i = this.#channelIndex.get(channelId) ?? 0;
    await this.#runCallback(channelId, { index: i, end: true });
  }

  /** Helpers that script one session's native life by its id. */
  session(sessionId: string) {
    const lifecycle = (status: string, extra: Record<string, unknown> = {}) =>
      this.emit('multi-session-lifecycle', {
        session_id: sessionId,
        status,
        target_device_id: null,
        target_label: null,
        error: null,
        // The core leaves effective_policy out unless the conductor gave one.
        ...extra
      });
    const event = (status: string, extra: Record<string, unknown> = {}) =>
      this.emit('multi-session-event', { session_id: sessionId, status, ...extra });
    return {
      lifecycle,
      event,
      /** "connected" with a policy, then "paired" on the relay. */
      connect: async (policy: Record<string, boolean> | null = null) => {
        await lifecycle('connected', { effective_policy: policy });
        await event('paired', { path: 'relay', message: 'paired', relay: null });
      },
      pathChange: (path: 'relay' | 'direct') => event('paired', { path, message: `path ${path}` }),
      reconnecting: (secs: number) => event('reconnecting', { reconnect_remaining_secs: secs, message: 'reconnecting' }),
      fail: async (message: string) => {
        await lifecycle('error', { error: message });
        await event('error', { message });
      },
      end: () => lifecycle('disconnected'),
      /** Pushes a video message on the `onVideo` channel of this session's latest `multi_open`. */
      video: async (message: { data_b64: string; keyframe: boolean; pts_us: number }) => {
        const open = [...this.calls]
          .reverse()
          .find((c) => c.cmd === 'multi_open' && (c.args as { sessionId?: string }).sessionId === sessionId);
        if (!open) throw new Error(`no multi_open for ${sessionId}`);
        await this.pushChannel(this.channelOf(open, 'onVideo'), message);
      }
    };
  }

  async #runCallback(id: number, data: unknown): Promise<void> {
    if (!this.#page) throw new Error('the fake bridge is not installed');
    if (this.#detached) return;
    try {
      await this.#evaluateCallback(this.#page, id, data);
    } catch (err) {
      if (!this.#detached) throw err;
    }
  }

  async #evaluateCallback(page: Page, id: number, data: unknown): Promise<void> {
    await page.evaluate(
      ([cbId, payload]) =>
        (window as unknown as { __PV_INTERNALS__: { runCallback(id: number, d: unknown): void } }).__PV_INTERNALS__.runCallback(
          cbId as number,
          payload
        ),
      [id, data] as const
    );
  }

  /** One invoke from the page (through the dispatcher). */
  handleInvoke(doc: string, cmd: string, args: unknown, headers: unknown): Promise<{ ok: unknown } | { err: unknown }> {
    if (doc !== this.#currentDoc) {
      // A new document: the old page's listeners went with it, as in the shell.
      this.#currentDoc = doc;
      this.#listeners = this.#listeners.filter((l) => l.doc === doc);
    }
    const call: RecordedCall = { cmd, args, at: Date.now() - this.#started };
    if (headers !== null && headers !== undefined) call.headers = headers;
    this.calls.push(call);

    if (cmd === 'plugin:event|listen') {
      const a = args as { event: string; handler: number };
      const subscribe = () => {
        const eventId = this.#nextEventId++;
        this.#listeners.push({ event: a.event, handler: a.handler, eventId, doc });
        return { ok: eventId };
      };
      if (this.#answers.has(cmd) && 'hold' in this.#answers.get(cmd)!) {
        // Held like any command; released with any outcome, it subscribes then.
        return new Promise((settle) => this.#held.push({ call, settle: () => settle(subscribe()) }));
      }
      return Promise.resolve(subscribe());
    }
    if (cmd === 'plugin:event|unlisten') {
      const a = args as { event: string; eventId: number };
      this.#listeners = this.#listeners.filter((l) => !(l.eventId === a.eventId && l.event === a.event));
      return Promise.resolve({ ok: null });
    }

    for (const handler of this.#handlers) {
      const handled = handler(cmd, args, headers);
      if (handled !== undefined) {
        return Promise.resolve(handled).then(
          (o) => ('result' in o ? { ok: o.result } : { err: o.reject }),
          (err: unknown) => ({ err: String(err) })
        );
      }
    }

    const answer = this.#answers.get(cmd);
    if (!answer) return Promise.resolve({ err: `Command ${cmd} not found` });
    if ('hold' in answer) {
      return new Promise((settle) => this.#held.push({ call, settle }));
    }
    const outcome = 'respond' in answer ? answer.respond(args, call) : answer;
    return Promise.resolve('result' in outcome ? { ok: outcome.result } : { err: outcome.reject });
  }
}
