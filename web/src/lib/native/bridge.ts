// The one access object to the window shell's bridge for the session machinery: commands, per-call
// channels and events. It is looked up once per page; outside the application it is null, and every
// caller then does without the native side (opening a session fails, the rest keeps its local effect).

import type { Channel as ShellChannel, InvokeArgs } from '$lib/shell/core';
import type { UnlistenFn } from '$lib/shell/event';
import type { NativeEventName, SessionEventPayloads } from './events';

export interface AppBridge {
  /**
   * Resolves with the command's result (null for none); rejects with its error (a text for our own).
   * Callers go through the typed commands in `commands.ts`, which name the command and its keys.
   */
  invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T>;
  /** The per-call data channel; placed among a command's arguments it travels as "__CHANNEL__:<id>". */
  Channel: typeof ShellChannel;
  /** Subscribes to a native event for any target; the handler receives the payload alone, typed by name. */
  listen<E extends NativeEventName>(event: E, handler: (payload: SessionEventPayloads[E]) => void): Promise<UnlistenFn>;
}

// Empty until the first lookup; then null or the bridge for the rest of the page's life, so a page
// that started outside the application stays there even if globals turn up later.
let slot: Promise<AppBridge | null> | null = null;

function shellGlobalsPresent(): boolean {
  const w = window as unknown as Record<string, unknown>;
  return w.__PV_INTERNALS__ != null || w.__PV__ != null;
}

async function lookUp(): Promise<AppBridge | null> {
  if (typeof window === 'undefined') return null;
  if (!shellGlobalsPresent()) return null;
  try {
    // Loaded on demand: pages that never touch the native side never pay for these modules.
    const [core, event] = await Promise.all([import('$lib/shell/core'), import('$lib/shell/event')]);
    return {
      invoke: (cmd, args) => core.invoke(cmd, args ?? {}),
      Channel: core.Channel,
      listen: event.listen
    };
  } catch (err) {
    console.warn('the native bridge failed to load', err);
    return null;
  }
}

/** The bridge, or null outside the application. Cheap after the first call. */
export function getAppBridge(): Promise<AppBridge | null> {
  slot ??= lookUp();
  return slot;
}

/** The text of a command's rejection: its message when it has one, else the value as text. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}
