import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ClipboardFileSync, type ClipboardSyncDeps, type LocalStat, type SyncSession } from './clipboard-sync';

const MiB = 1024 * 1024;
const NOW = Date.UTC(2026, 11, 14, 6, 0, 0);

/** A small world: a local disk of stats, a clipboard, sessions and a transfer list the test drives. */
function world() {
  const w = {
    clipboard: [] as unknown,
    stats: new Map<string, LocalStat>(),
    tempEntries: new Map<string, number | null>(),
    sessions: [] as SyncSession[],
    activeId: null as string | null,
    transfers: [] as { id: number; state: string }[],
    nextId: 1,
    pasteDir: 'C:\\Users\\op\\AppData\\Local\\Temp\\pv-paste-1',
    failUploadFor: new Set<string>(),
    diag: [] as string[],
    calls: [] as { op: string; args: unknown[] }[],
    uploadState: 'completed',
    downloadState: 'completed'
  };
  const record = (op: string, ...args: unknown[]) => w.calls.push({ op, args });
  const deps: ClipboardSyncDeps = {
    hasBridge: async () => true,
    readLocalClipboardFiles: async () => w.clipboard,
    setClipboardFiles: async (paths) => {
      record('set_clipboard_files', paths);
      w.clipboard = paths;
    },
    sendInput: async (id, event) => record('multi_send_input', id, event),
    logDiagnostic: async (msg) => w.diag.push(msg),
    tempDir: async () => '/tmp',
    join: async (...parts) => parts.join('/'),
    exists: async (p) => p === '/tmp/remote-clipboard',
    readDir: async () => [...w.tempEntries.keys()].map((name) => ({ name })),
    stat: async (p) => {
      const tempName = p.startsWith('/tmp/remote-clipboard/') ? p.slice('/tmp/remote-clipboard/'.length) : null;
      if (tempName !== null && w.tempEntries.has(tempName)) {
        return { isFile: false, size: 0, mtime: w.tempEntries.get(tempName) ?? null };
      }
      const s = w.stats.get(p);
      if (!s) throw new Error('No such file or directory');
      return s;
    },
    mkdirAll: async (p) => record('mkdir', p),
    removeAll: async (p) => record('remove', p),
    createClipboardPasteDir: async (id) => {
      record('createClipboardPasteDir', id);
      return w.pasteDir;
    },
    startUpload: async (id, src, dest, name, size, mtime) => {
      record('startUpload', id, src, dest, name, size, mtime);
      if (w.failUploadFor.has(name)) throw new Error('host refused');
      const tid = w.nextId++;
      w.transfers.push({ id: tid, state: 'running' });
      return tid;
    },
    startDownload: async (id, src, dest) => {
      record('startDownload', id, src, dest);
      const tid = w.nextId++;
      w.transfers.push({ id: tid, state: 'running' });
      return tid;
    },
    transferStates: () => w.transfers,
    sessions: () => w.sessions,
    activeId: () => w.activeId,
    unsafeHostName: (name) => (name === '' || name === '..' || /[/\\\0]/.test(name) ? 'unsafe name' : null),
    now: () => Date.now()
  };
  const of = (op: string) => w.calls.filter((c) => c.op === op);
  /** Lets the running transfers reach the given state. */
  const finishAll = (state = 'completed') => {
    w.transfers = w.transfers.map((t) => (t.state === 'running' ? { ...t, state } : t));
  };
  return { w, deps, of, finishAll };
}

function file(size: number, mtime: number | null = NOW - 5000): LocalStat {
  return { isFile: true, size, mtime };
}

let logged: string[];
beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  logged = [];
  vi.spyOn(console, 'info').mockImplementation((m: string) => void logged.push(m));
  vi.spyOn(console, 'warn').mockImplementation((m: string) => void logged.push(m));
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** Runs the poll for `ms` of page time, letting every awaited step settle. */
async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

function connected(id: string, extra: Partial<SyncSession> = {}): SyncSession {
  return { id, status: 'connected', ...extra };
}

describe('local clipboard watch', () => {
  test('files on the clipboard at start are never pushed; a new list starts one push, repeats do nothing', async () => {
    const { w, deps, of, finishAll } = world();
    w.sessions = [connected('a1b2c3d4-session')];
    w.activeId = 'a1b2c3d4-session';
    w.clipboard = ['/home/op/old.txt'];
    w.stats.set('/home/op/old.txt', file(10));
    w.stats.set('/home/op/new.txt', file(2048, 1_700_000_000_500));
    const sync = new ClipboardFileSync(deps);
    sync.start();
    sync.start(); // a second start changes nothing
    await advance(3 * 750);
    expect(of('startUpload')).toHaveLength(0);

    w.clipboard = ['/home/op/new.txt'];
    await advance(750);
    expect(of('startUpload').map((c) => c.args)).toEqual([
      ['a1b2c3d4-session', '/home/op/new.txt', 'C:\\Users\\op\\AppData\\Local\\Temp\\pv-paste-1\\new.txt', 'new.txt', 2048, 1_700_000_000]
    ]);
    finishAll();
    await advance(3 * 750);
    expect(of('multi_send_input').map((c) => c.args)).toEqual([
      ['a1b2c3d4-session', { kind: 'SetClipboardFiles', paths: ['C:\\Users\\op\\AppData\\Local\\Temp\\pv-paste-1\\new.txt'] }]
    ]);
    expect(of('startUpload')).toHaveLength(1);
    expect(w.diag).toContain('[clipboardFiles] push: multi_send_input(SetClipboardFiles n=1) sent');
    // every logged step also reached the application log
    expect(w.diag[0]).toBe('[clipboardFiles] initLocalClipboardMonitor: starting poll loop');
  });

  test('a list of folders only is not pushed', async () => {
    const { w, deps, of } = world();
    w.sessions = [connected('s1')];
    w.stats.set('/home/op/dir', { isFile: false, size: 0, mtime: null });
    const sync = new ClipboardFileSync(deps);
    sync.start();
    w.clipboard = ['/home/op/dir', '/home/op/missing'];
    await advance(750);
    expect(w.diag).toContain('[clipboardFiles] push: 0 regular files after stat (dirs/missing skipped); abort');
    expect(logged).toContain('[clipboardFiles] stat failed for /home/op/missing');
    expect(of('createClipboardPasteDir')).toHaveLength(0);
  });

  test.each([
    ['one connected, none active: that one', [connected('11111111-a'), { id: '22222222-b', status: 'connecting' }], null, '11111111-a'],
    ['the active one when connected', [connected('11111111-a'), connected('22222222-b')], '22222222-b', '22222222-b'],
    ['two connected, none active: none', [connected('11111111-a'), connected('22222222-b')], null, null],
    ['active but reconnecting, another connected: that other', [{ id: '11111111-a', status: 'reconnecting' }, connected('22222222-b')], '11111111-a', '22222222-b']
  ])('target session: %s', async (_name, sessions, activeId, target) => {
    const { w, deps, of } = world();
    w.sessions = sessions;
    w.activeId = activeId;
    w.stats.set('/f', file(1));
    new ClipboardFileSync(deps).start();
    w.clipboard = ['/f'];
    await advance(750);
    expect(of('createClipboardPasteDir').map((c) => c.args[0])).toEqual(target ? [target] : []);
    if (!target) {
      const list = sessions.map((s) => `${s.id.slice(0, 8)}:${s.status}`).join(',');
      expect(w.diag).toContain(
        `[clipboardFiles] tick: no connected session (activeId=${activeId ?? 'null'}, sessions=${list}); not pushing paste`
      );
    }
  });

  test.each([
    ['512 MiB exactly', 512 * MiB, true],
    ['one byte more', 512 * MiB + 1, false]
  ])('a batch of %s is pushed: %s', async (_name, total, pushed) => {
    const { w, deps, of } = world();
    w.sessions = [connected('s1')];
    w.stats.set('/a', file(total - 100));
    w.stats.set('/b', file(100));
    new ClipboardFileSync(deps).start();
    w.clipboard = ['/a', '/b'];
    await advance(750);
    expect(of('startUpload')).toHaveLength(pushed ? 2 : 0);
    if (!pushed) expect(w.diag).toContain(`[clipboardFiles] push: batch ${total} > cap 536870912; skipping eager paste`);
  });

  test('a failed upload start leaves it out; a failed upload puts nothing on the host clipboard', async () => {
    const { w, deps, of, finishAll } = world();
    w.sessions = [connected('s1')];
    w.pasteDir = '/home/host/paste';
    w.stats.set('/a.txt', file(1));
    w.stats.set('/b.txt', file(1));
    w.failUploadFor.add('a.txt');
    new ClipboardFileSync(deps).start();
    w.clipboard = ['/a.txt', '/b.txt'];
    await advance(750);
    expect(w.diag).toContain('[clipboardFiles] push: startUpload FAILED for a.txt: host refused');
    expect(of('startUpload').map((c) => c.args[2])).toEqual(['/home/host/paste/a.txt', '/home/host/paste/b.txt']);
    finishAll('failed');
    await advance(250);
    expect(w.diag).toContain('[clipboardFiles] push: waitForTransfers returned false (timeout/fail); abort');
    expect(of('multi_send_input')).toHaveLength(0);
  });

  test('a session whose policy forbids the clipboard or file transfer gets no push', async () => {
    for (const policy of [{ allowClipboard: false }, { allowFileTransfer: false }]) {
      const { w, deps, of } = world();
      w.sessions = [connected('s1', policy)];
      w.stats.set('/f', file(1));
      new ClipboardFileSync(deps).start();
      w.clipboard = ['/f'];
      await advance(750);
      expect(of('createClipboardPasteDir')).toHaveLength(0);
    }
  });

  test('while a push waits for its uploads the watch skips its ticks', async () => {
    const { w, deps, of, finishAll } = world();
    w.sessions = [connected('s1')];
    w.stats.set('/a', file(1));
    w.stats.set('/b', file(1));
    new ClipboardFileSync(deps).start();
    w.clipboard = ['/a'];
    await advance(750);
    w.clipboard = ['/b'];
    await advance(5 * 750);
    expect(of('startUpload')).toHaveLength(1);
    finishAll();
    await advance(250 + 750);
    expect(of('startUpload').map((c) => c.args[1])).toEqual(['/a', '/b']);
  });

  test('a tick that outlasts the poll interval starts one push, not one per tick', async () => {
    const { w, deps, of, finishAll } = world();
    w.sessions = [connected('s1')];
    w.stats.set('/a', file(1));
    const sync = new ClipboardFileSync(deps);
    sync.start();
    await advance(750);
    // From now on each step's diagnostic line takes longer than a tick to reach the native side.
    deps.logDiagnostic = (msg) => new Promise((resolve) => setTimeout(() => resolve(void w.diag.push(msg)), 1000));
    w.clipboard = ['/a'];
    await advance(12 * 750);
    expect(of('createClipboardPasteDir')).toHaveLength(1);
    expect(of('startUpload')).toHaveLength(1);
    finishAll();
    await advance(20 * 750);
    expect(of('multi_send_input')).toHaveLength(1);
    expect(of('startUpload')).toHaveLength(1);
  });

  test('stale batch folders are removed at start: older than an hour or without a time', async () => {
    const { w, deps, of } = world();
    w.tempEntries.set('old', NOW - 3_600_001);
    w.tempEntries.set('fresh', NOW - 60_000);
    w.tempEntries.set('timeless', null);
    new ClipboardFileSync(deps).start();
    await advance(0);
    expect(of('remove').map((c) => c.args[0]).sort()).toEqual(['/tmp/remote-clipboard/old', '/tmp/remote-clipboard/timeless']);
    expect(logged).toContain('[clipboardFiles] reaped 2 stale download temp dir(s)');
  });
});

describe('host file lists', () => {
  const hostFiles = [
    { name: 'plan.pdf', path: 'C:\\Users\\op\\plan.pdf', size: 100 },
    { name: 'notes.txt', path: 'C:\\Users\\op\\notes.txt', size: 20 }
  ];

  test('downloads go into a fresh batch folder, then onto the local clipboard, and are not sent back', async () => {
    const { w, deps, of, finishAll } = world();
    w.sessions = [connected('s1')];
    const sync = new ClipboardFileSync(deps);
    sync.start();
    const done = sync.handleHostFiles('s1', hostFiles);
    await advance(0);
    const batch = `/tmp/remote-clipboard/${NOW}`;
    expect(of('mkdir').map((c) => c.args[0])).toEqual([batch]);
    expect(of('startDownload').map((c) => c.args)).toEqual([
      ['s1', 'C:\\Users\\op\\plan.pdf', `${batch}/plan.pdf`],
      ['s1', 'C:\\Users\\op\\notes.txt', `${batch}/notes.txt`]
    ]);
    finishAll();
    await advance(250);
    await done;
    expect(of('set_clipboard_files').map((c) => c.args[0])).toEqual([[`${batch}/plan.pdf`, `${batch}/notes.txt`]]);
    expect(sync.echo).toEqual([`${batch}/plan.pdf`, `${batch}/notes.txt`]);
    await advance(3 * 750);
    expect(w.diag).toContain('[clipboardFiles] tick: echo-guard match, skip');
    expect(of('createClipboardPasteDir')).toHaveLength(0);
  });

  test('unsafe host names are refused and the others still arrive', async () => {
    const { w, deps, of, finishAll } = world();
    w.sessions = [connected('s1')];
    const sync = new ClipboardFileSync(deps);
    const done = sync.handleHostFiles('s1', [
      { name: '..', path: 'C:\\x', size: 1 },
      { name: '../../.bashrc', path: 'C:\\y', size: 1 },
      { name: 'ok.txt', path: 'C:\\ok.txt', size: 1 }
    ]);
    await advance(0);
    finishAll();
    await advance(250);
    await done;
    expect(of('startDownload').map((c) => c.args[1])).toEqual(['C:\\ok.txt']);
    expect(of('set_clipboard_files').map((c) => c.args[0])).toEqual([[`/tmp/remote-clipboard/${NOW}/ok.txt`]]);
  });

  test('a list arriving during a batch is dropped; an empty list only logs its first line', async () => {
    const { w, deps, of, finishAll } = world();
    w.sessions = [connected('abcdefgh-1')];
    const sync = new ClipboardFileSync(deps);
    const first = sync.handleHostFiles('abcdefgh-1', hostFiles);
    await advance(0);
    await sync.handleHostFiles('abcdefgh-1', [{ name: 'late.txt', path: 'C:\\late.txt', size: 1 }]);
    expect(w.diag).toContain('[clipboardFiles] handleHostClipboardFiles: busy with prior batch; ignoring');
    finishAll();
    await advance(250);
    await first;
    expect(of('startDownload')).toHaveLength(2);

    const before = w.diag.length;
    await sync.handleHostFiles('abcdefgh-1', []);
    expect(w.diag.slice(before)).toEqual(['[clipboardFiles] handleHostClipboardFiles: 0 file(s) from session abcdefgh']);
  });

  test('a batch that does not complete within two minutes puts nothing on the clipboard', async () => {
    const { w, deps, of } = world();
    w.sessions = [connected('s1')];
    const sync = new ClipboardFileSync(deps);
    const done = sync.handleHostFiles('s1', hostFiles);
    await advance(119_000);
    expect(of('set_clipboard_files')).toHaveLength(0);
    await advance(1_500);
    await done;
    expect(w.diag).toContain('[clipboardFiles] handleHostClipboardFiles: waitForTransfers returned false; abort');
    expect(of('set_clipboard_files')).toHaveLength(0);
  });

  test.each([
    ['over the cap', [{ name: 'big', path: 'C:\\big', size: 512 * MiB + 1 }], {}],
    ['clipboard forbidden by policy', hostFiles, { allowClipboard: false }],
    ['file transfer forbidden by policy', hostFiles, { allowFileTransfer: false }]
  ])('a host list is not downloaded: %s', async (_name, files, policy) => {
    const { w, deps, of } = world();
    w.sessions = [connected('s1', policy)];
    await new ClipboardFileSync(deps).handleHostFiles('s1', files);
    expect(of('mkdir')).toHaveLength(0);
    expect(of('startDownload')).toHaveLength(0);
  });
});
