// What the core says it sends a page (src/lib/native/contract.json), for the test doubles: an event
// they send must be one of the core's, and its payload may carry only keys the core writes.

import contract from '../../src/lib/native/contract.json';

/**
 * Events the front end listens to that this core never sends: keyboard capture is the web view's
 * Keyboard Lock here, and only a core with native capture reports its changes.
 */
export const NOT_FROM_THIS_CORE: ReadonlySet<string> = new Set(['keyboard-capture-changed']);

const events = contract.events as Record<string, string[]>;
const policyFlags = new Set(contract.effective_policy);

/** The event's name when the core does not send it, else the payload keys it does not write. */
export function payloadKeysOutsideContract(event: string, payload: unknown): string[] {
  if (NOT_FROM_THIS_CORE.has(event)) return [];
  const keys = events[event];
  if (!keys) return [event];
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return [];
  const outside = Object.keys(payload).filter((k) => !keys.includes(k));
  const policy = (payload as { effective_policy?: unknown }).effective_policy;
  if (event === 'multi-session-lifecycle' && policy && typeof policy === 'object') {
    outside.push(...Object.keys(policy).filter((k) => !policyFlags.has(k)).map((k) => `effective_policy.${k}`));
  }
  return outside;
}

/** Throws when a double is about to send what the core never would. */
export function assertSentByCore(event: string, payload: unknown): void {
  const outside = payloadKeysOutsideContract(event, payload);
  if (outside.length) {
    throw new Error(`the core never sends ${outside.join(', ')} in ${event} (see src/lib/native/contract.json)`);
  }
}
