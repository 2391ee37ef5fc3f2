// The session watch: pauses a session's transfers when it is lost or closed, re-links paused
// transfers to a new session of their device, resumes them when their session is connected again
// (unless the user paused them), and closes a background session once its transfers are done.

import { untrack } from 'svelte';
import { isActive } from '../types';
import { applyPatch, type EngineContext } from './context';
import { HINT_CLOSED, HINT_DISCONNECTED } from './rules';

export interface SessionWatchActions {
  resume(id: number): Promise<void>;
  hasActive(sessionId: string): boolean;
  flushManifest(): Promise<void>;
}

export class SessionWatch {
  readonly #ctx: EngineContext;
  readonly #actions: SessionWatchActions;
  // The status each session had at the last run, for the pauses and for the resumptions.
  /* eslint-disable svelte/prefer-svelte-reactivity -- bookkeeping, never read by a view */
  readonly #seenForPause = new Map<string, string>();
  readonly #seenForResume = new Map<string, string>();
  /* eslint-enable svelte/prefer-svelte-reactivity */

  constructor(ctx: EngineContext, actions: SessionWatchActions) {
    this.#ctx = ctx;
    this.#actions = actions;
  }

  /** Runs after every change of the session list or the transfer list; returns the stop function. */
  start(): () => void {
    return $effect.root(() => {
      $effect(() => {
        void this.#ctx.deps.sessions.list;
        void this.#ctx.list();
        untrack(() => this.run());
      });
    });
  }

  /** Pauses, re-links, resumes and closes as the sessions now are. */
  run(): void {
    const ctx = this.#ctx;
    const sessions = ctx.deps.sessions.list;
    // eslint-disable-next-line svelte/prefer-svelte-reactivity -- a lookup table for this run only
    const byId = new Map(sessions.map((s) => [s.id, s]));
    let pausedAny = false;

    const pauseSession = (sessionId: string, hint: string) => {
      let changed = false;
      const next = ctx.list().map((r) => {
        if (r.sessionId !== sessionId || !isActive(r.state)) return r;
        ctx.hostRegistered.set(r.id, false);
        if (r.state !== 'running' && r.state !== 'starting') return r;
        changed = true;
        return applyPatch(r, { state: 'paused', pausedBy: 'session', error: hint });
      });
      if (changed) {
        pausedAny = true;
        ctx.setList(next);
      }
    };

    for (const s of sessions) {
      const last = this.#seenForPause.get(s.id);
      if (last === 'connected' && (s.status === 'disconnected' || s.status === 'error' || s.status === 'reconnecting')) {
        console.info(`[transferStore] session ${s.id} ${s.status}; pausing transfers + invalidating host registration`);
        pauseSession(s.id, HINT_DISCONNECTED);
      }
      this.#seenForPause.set(s.id, s.status);
    }
    for (const id of [...this.#seenForPause.keys()]) {
      if (byId.has(id)) continue;
      console.info(`[transferStore] session ${id} removed from list; pausing transfers + invalidating host registration`);
      pauseSession(id, HINT_CLOSED);
      this.#seenForPause.delete(id);
      this.#seenForResume.delete(id);
    }
    if (pausedAny) {
      console.info('[transferStore] pause-state changed; flushing manifest now');
      void this.#actions.flushManifest();
    }

    for (const s of sessions) {
      if (!s.targetDeviceId) continue;
      const stale = ctx
        .list()
        .filter((r) => r.state === 'paused' && r.targetDeviceId === s.targetDeviceId && !byId.has(r.sessionId));
      for (const r of stale) {
        console.info(
          `[transferStore] re-linking transfer ${r.id} from stale session ${r.sessionId} to live session ${s.id} (targetDeviceId=${s.targetDeviceId})`
        );
        ctx.update(r.id, { sessionId: s.id });
      }
    }

    for (const s of sessions) {
      if (s.runningInBackground && !this.#actions.hasActive(s.id)) {
        console.info(`[transferStore] background session ${s.id} has no more active transfers; closing`);
        void ctx.deps.sessions.close(s.id);
      }
    }

    for (const s of sessions) {
      const last = this.#seenForResume.get(s.id);
      if (s.status === 'connected' && last !== 'connected') {
        for (const r of ctx.list()) {
          // The user's pause holds: only the user's Resume ends it.
          if (r.sessionId !== s.id || r.state !== 'paused' || r.pausedBy === 'user') continue;
          console.info(`[transferStore] session ${s.id} reconnected; auto-resuming transfer ${r.id}`);
          void this.#actions.resume(r.id);
        }
      }
      this.#seenForResume.set(s.id, s.status);
    }
  }
}
