// A transfer engine and folder transfers wired, in Node, to the in-memory disk and scripted hosts
// of fake-host-files.ts through a NodeBridge, with a session list the test changes by hand.

import { FileOpClient } from '$lib/transfers/file-op-client';
import { TransferEngine, type SessionView } from '$lib/transfers/engine';
import { FolderTransferEngine } from '$lib/transfers/folder-transfer.svelte';
import { FakeHostFiles, LOCAL_FOLDERS } from './fake-host-files';
import { NodeBridge } from './node-bridge';

export const APP_DATA = LOCAL_FOLDERS[14]!;
export const MANIFEST = `${APP_DATA}/transfers.json`;

export class FakeSessions {
  list = $state.raw<readonly SessionView[]>([]);
  readonly closed: string[] = [];
  readonly reconnects: string[] = [];
  /** What `reconnect` does besides recording the call (default: nothing). */
  onReconnect: (id: string) => Promise<void> = async () => {};

  add(id: string, status = 'connected', targetDeviceId: string | null = `dev-${id}`, extra: Partial<SessionView> = {}): void {
    this.list = [...this.list, { id, status, targetDeviceId, ...extra }];
  }

  set(id: string, change: Partial<SessionView>): void {
    this.list = this.list.map((s) => (s.id === id ? { ...s, ...change } : s));
  }

  remove(id: string): void {
    this.list = this.list.filter((s) => s.id !== id);
  }

  async close(id: string): Promise<void> {
    this.closed.push(id);
    this.remove(id);
  }

  async reconnect(id: string): Promise<void> {
    this.reconnects.push(id);
    await this.onReconnect(id);
  }
}

export interface Rig {
  bridge: NodeBridge;
  files: FakeHostFiles;
  sessions: FakeSessions;
  fileOps: FileOpClient;
  engine: TransferEngine;
  folders: FolderTransferEngine;
  /** A fresh engine over the same disk, hosts and sessions, as after a restart of the application. */
  restart(): Rig;
  dispose(): void;
}

/** The chunk size of the rig's engine unless a test asks for the real one: kilobytes, not megabytes. */
export const RIG_CHUNK = 4096;

interface Shared {
  bridge: NodeBridge;
  files: FakeHostFiles;
  sessions: FakeSessions;
}

export function makeRig(shared?: Shared, chunkBytes: number = RIG_CHUNK): Rig {
  const bridge = shared?.bridge ?? new NodeBridge();
  const files = shared?.files ?? FakeHostFiles.install(bridge);
  const sessions = shared?.sessions ?? new FakeSessions();
  const fileOps = new FileOpClient(async () => bridge.app);
  const local = bridge.localFiles();
  const engine = new TransferEngine({
    getBridge: async () => bridge.app,
    fileOps,
    files: local,
    sessions,
    appDataDir: async () => APP_DATA,
    chunkBytes
  });
  const folders = new FolderTransferEngine({ transfers: engine, fileOps, files: local });
  const rig: Rig = {
    bridge,
    files,
    sessions,
    fileOps,
    engine,
    folders,
    restart: () => {
      engine.dispose();
      // The old page's listeners go with it.
      const fresh = new NodeBridge();
      files.moveTo(fresh);
      return makeRig({ bridge: fresh, files, sessions }, chunkBytes);
    },
    dispose: () => engine.dispose()
  };
  return rig;
}
