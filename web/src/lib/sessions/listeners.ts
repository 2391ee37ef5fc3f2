// The session event intake: the signed-in layout attaches it while it stands. Each subscription
// hands its event to the session store; the detach operation removes them all, in order.

import { isInShell } from '$lib/shell/core';
import type { UnlistenFn } from '$lib/shell/event';
import { listenNative } from '$lib/native/events';

export async function attachSessionListeners(): Promise<() => void> {
  if (!isInShell()) return () => {};
  const unlisteners: UnlistenFn[] = [];
  unlisteners.push(
    await listenNative('multi-session-lifecycle', () => {
      // Handed to the session store's lifecycle handling once sessions can be opened.
    })
  );
  return () => {
    for (const unlisten of unlisteners) void unlisten().catch(() => {});
  };
}
