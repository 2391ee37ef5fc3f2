// The part of the session store that every route shows: the session whose first connection the
// user is waiting for, and the failed connection waiting to be acknowledged. Opening sessions and
// the event intake fill the rest of this store.

import { multiClose } from '$lib/native/commands';
import { exposeForTests } from '$lib/test-hooks';

export interface ConnectingMarker {
  id: string;
  label: string;
}

export interface ConnectError {
  label: string | null;
  message: string;
}

class SessionStore {
  connecting = $state<ConnectingMarker | null>(null);
  connectError = $state<ConnectError | null>(null);

  /** Marks a session as waiting for its first connection (the connecting overlay shows it). */
  markConnecting(id: string, label: string): void {
    this.connecting = { id, label };
  }

  /** Gives up waiting: the marker goes and the session is closed. */
  async cancelConnecting(): Promise<void> {
    const marker = this.connecting;
    if (!marker) return;
    this.connecting = null;
    try {
      await multiClose(marker.id);
    } catch (err) {
      console.error('multi_close failed', err);
    }
  }

  reportConnectError(label: string | null, message: string): void {
    this.connectError = { label, message };
  }

  dismissConnectError(): void {
    this.connectError = null;
  }
}

export const sessionStore = new SessionStore();
exposeForTests('sessionStore', sessionStore);
