// Events through the shell: "plugin:event|listen" / "plugin:event|unlisten" (answered by the shell
// itself) and "plugin:event|emit" / "plugin:event|emit_to".

import { invoke, transformCallback, unregisterCallback } from './core';

/** Who an event is for. The front end listens for `Any`. */
export type EventTarget =
  | { kind: 'Any' }
  | { kind: 'App' }
  | { kind: 'AnyLabel'; label: string }
  | { kind: 'Window'; label: string }
  | { kind: 'Webview'; label: string }
  | { kind: 'WebviewWindow'; label: string };

/** What the native side hands the callback: the envelope; `listen` passes on the payload alone. */
export interface EventEnvelope<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/**
 * Subscribes to the event `event` for any target; `handler` receives the payload alone. Resolves
 * with the operation that removes exactly this subscription.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const callbackId = transformCallback<EventEnvelope<T>>((envelope) => handler(envelope.payload));
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' } satisfies EventTarget,
      handler: callbackId
    });
  } catch (err) {
    unregisterCallback(callbackId);
    throw err;
  }
  let removed = false;
  return async () => {
    if (removed) return;
    removed = true;
    unregisterCallback(callbackId);
    await invoke<null>('plugin:event|unlisten', { event, eventId });
  };
}

/** Like `listen`, but the subscription ends after the first event. */
export async function once<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | null = null;
  let fired = false;
  unlisten = await listen<T>(event, (payload) => {
    if (fired) return;
    fired = true;
    handler(payload);
    void unlisten?.();
  });
  return unlisten;
}

/** Emits an event to every listener (pages and native). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke<null>('plugin:event|emit', { event, payload: payload ?? null });
}

/** Emits an event to the listeners of one target. */
export async function emitTo(target: EventTarget | string, event: string, payload?: unknown): Promise<void> {
  const t: EventTarget = typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target;
  await invoke<null>('plugin:event|emit_to', { target: t, event, payload: payload ?? null });
}
