// File lists on the clipboards, in the page the frame starts: a list copied here reaches the host's
// clipboard as uploaded files, a host's list arrives here as downloaded copies without echoing back,
// unsafe host names are refused, and a session's policy can forbid either way.

import { afterAll, beforeAll, expect, test } from 'vitest';
import { TestApp, type AppPage } from './support/app';
import { FakeHostFiles, HOST_HOME, LOCAL_HOME } from './support/fake-host-files';
import { openConnected } from './support/sessions';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const WAIT = 10_000;

async function openFrame(): Promise<{ a: AppPage; files: FakeHostFiles; clipboard: { paths: string[] } }> {
  const a = await app.open({ path: null, signedIn: true });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
  a.conductor.on('GET', '/api/v1/orgs/o1/me/permissions', { body: { permissions: [] } });
  const files = FakeHostFiles.install(a.bridge);
  // The local clipboard is the test's: every look reads what it holds now.
  const clipboard = { paths: [] as string[] };
  a.bridge.answer('read_local_clipboard_files', { respond: () => ({ result: clipboard.paths }) });
  a.bridge.answer('set_clipboard_files', {
    respond: (args) => {
      clipboard.paths = (args as { paths: string[] }).paths;
      return { result: null };
    }
  });
  a.bridge.answer('plugin:path|join', { respond: (args) => ({ result: (args as { paths: string[] }).paths.join('/') }) });
  await a.page.goto(`${app.origin}/app/transfers`);
  await a.page.getByRole('heading', { name: 'File transfers', exact: true }).waitFor();
  await a.bridge.waitForCall('log_diagnostic', (args) => String(args.msg).includes('starting poll loop'), WAIT);
  await expect.poll(() => a.bridge.listenedEvents().includes('multi-clipboard-file-list-event'), { timeout: WAIT }).toBe(true);
  return { a, files, clipboard };
}

const diagnostics = (a: AppPage) => a.bridge.callsOf('log_diagnostic').map((c) => (c.args as { msg: string }).msg);

test('a copied file list reaches the host clipboard as uploaded files; a changed list is needed to push again', async () => {
  const { a, files, clipboard } = await openFrame();
  try {
    const sid = await openConnected(a, 'dev-1', 'Reception PC');
    const host = files.host(sid);
    files.local.writeFile(`${LOCAL_HOME}/brief.txt`, 'for the host');
    files.local.mkdirp(`${LOCAL_HOME}/folder`);
    clipboard.paths = [`${LOCAL_HOME}/brief.txt`, `${LOCAL_HOME}/folder`];

    const sent = await a.bridge.waitForCall('multi_send_input', (args) => (args.event as { kind?: string })?.kind === 'SetClipboardFiles', WAIT);
    const paths = (sent.args as { event: { paths: string[] } }).event.paths;
    expect(paths).toHaveLength(1);
    expect(paths[0]).toMatch(/^\/home\/host\/\.clipboard-paste\/\d+\/brief\.txt$/);
    expect(host.fs.readText(paths[0]!)).toBe('for the host');
    expect(diagnostics(a)).toContain('[clipboardFiles] push: 1 regular file(s), total 12 bytes');

    // The same list looked at again and again starts nothing more.
    const looks = a.bridge.callsOf('read_local_clipboard_files').length;
    await expect.poll(() => a.bridge.callsOf('read_local_clipboard_files').length, { timeout: WAIT }).toBeGreaterThan(looks + 2);
    expect(host.ops.filter((op) => op.kind === 'CreateClipboardPasteDir')).toHaveLength(1);

    files.local.writeFile(`${LOCAL_HOME}/second.txt`, 'again');
    clipboard.paths = [`${LOCAL_HOME}/second.txt`];
    await expect.poll(() => a.bridge.callsOf('multi_send_input').length, { timeout: WAIT }).toBe(2);
    expect(host.ops.filter((op) => op.kind === 'CreateClipboardPasteDir')).toHaveLength(2);
  } finally {
    await a.close();
  }
});

test("a host's list arrives as downloaded copies on the local clipboard, unsafe names refused, and is not sent back", async () => {
  const { a, files, clipboard } = await openFrame();
  try {
    const sid = await openConnected(a, 'dev-1', 'Reception PC');
    const host = files.host(sid);
    host.fs.writeFile(`${HOST_HOME}/plan.pdf`, 'the plan');
    host.fs.writeFile(`${HOST_HOME}/secret`, 'not for that path');
    await a.bridge.emit('multi-clipboard-file-list-event', {
      session_id: sid,
      files: [
        { name: 'plan.pdf', path: `${HOST_HOME}/plan.pdf`, size: 8 },
        { name: '../../home/tester/.bashrc', path: `${HOST_HOME}/secret`, size: 17 },
        { name: '..', path: `${HOST_HOME}/secret`, size: 17 }
      ]
    });
    const set = await a.bridge.waitForCall('set_clipboard_files', () => true, WAIT);
    const local = (set.args as { paths: string[] }).paths;
    expect(local).toHaveLength(1);
    expect(local[0]).toMatch(/^\/tmp\/remote-clipboard\/\d+\/plan\.pdf$/);
    expect(files.local.readText(local[0]!)).toBe('the plan');
    expect(host.ops.filter((op) => op.kind === 'StartDownload').map((op) => (op as { src_path: string }).src_path)).toEqual([
      `${HOST_HOME}/plan.pdf`
    ]);
    expect(files.local.exists(`${LOCAL_HOME}/.bashrc`)).toBe(false);
    expect(clipboard.paths).toEqual(local);

    await expect.poll(() => diagnostics(a), { timeout: WAIT }).toContain('[clipboardFiles] tick: echo-guard match, skip');
    expect(host.ops.filter((op) => op.kind === 'CreateClipboardPasteDir')).toHaveLength(0);
  } finally {
    await a.close();
  }
});

test('a session whose policy forbids the clipboard neither receives nor sends file lists', async () => {
  const { a, files, clipboard } = await openFrame();
  try {
    const sid = await openConnected(a, 'dev-1', 'Reception PC');
    await a.bridge.emit('multi-session-lifecycle', { session_id: sid, status: 'connected', effective_policy: { allow_clipboard: false } });
    const host = files.host(sid);
    host.fs.writeFile(`${HOST_HOME}/plan.pdf`, 'the plan');
    await a.bridge.emit('multi-clipboard-file-list-event', {
      session_id: sid,
      files: [{ name: 'plan.pdf', path: `${HOST_HOME}/plan.pdf`, size: 8 }]
    });
    files.local.writeFile(`${LOCAL_HOME}/brief.txt`, 'for the host');
    clipboard.paths = [`${LOCAL_HOME}/brief.txt`];
    await expect
      .poll(() => diagnostics(a).some((m) => m.includes('policy forbids clipboard files; not pushing paste')), { timeout: WAIT })
      .toBe(true);
    expect(diagnostics(a)).toContain(`[clipboardFiles] handleHostClipboardFiles: session ${sid.slice(0, 8)} policy forbids clipboard files; ignoring`);
    expect(host.ops).toEqual([]);
    expect(a.bridge.callsOf('set_clipboard_files')).toEqual([]);
  } finally {
    await a.close();
  }
});
