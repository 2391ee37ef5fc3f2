// The file transfer dialog against the fake bridge's in-memory disk and scripted hosts: its
// initial sides, sending both ways, folders, local copies, cut and paste (on one host and across
// sides, with a failed entry keeping its source), and the pane operations on either side.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Locator } from 'playwright-core';
import { TestApp, type AppPage } from './support/app';
import { FakeHostFiles, HOST_HOME, LOCAL_HOME, type ScriptedHost } from './support/fake-host-files';
import { openConnected } from './support/sessions';
import { WORK_TEST, WORK_WAIT } from './support/waits';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

// For what follows at once from a click or a key: a listing, a rename, a pane's own state.
// Transfers, copies and moves are waited for with WORK_WAIT, each at the application's own sign
// that it is done.
const POLL = { timeout: 10_000 };

interface Fixture {
  a: AppPage;
  files: FakeHostFiles;
  dialog: Locator;
  left: Locator;
  right: Locator;
  sid: string | null;
  host: ScriptedHost | null;
}

/**
 * The transfers page with the dialog open. `hosts` sessions are connected first (the right pane
 * shows the first); `prepare` fills the disks before the dialog lists them.
 */
async function openDialog(hosts: string[], prepare: (files: FakeHostFiles, sids: string[]) => void = () => {}): Promise<Fixture & { sids: string[] }> {
  const a = await app.open({ path: null, signedIn: true });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
  a.conductor.on('GET', '/api/v1/orgs/o1/me/permissions', { body: { permissions: [] } });
  const files = FakeHostFiles.install(a.bridge);
  // Moving to the recycle bin is the native side's own command: here it takes the paths off the disk.
  a.bridge.answer('delete_to_trash', {
    respond: (args) => {
      const paths = (args as { paths: string[] }).paths;
      for (const p of paths) {
        for (const k of files.local.below(p)) files.local.nodes.delete(k);
        files.local.nodes.delete(p);
      }
      return { result: paths.length };
    }
  });
  await a.page.goto(`${app.origin}/app/transfers`);
  await a.page.getByRole('heading', { name: 'File transfers', exact: true }).waitFor();
  const sids: string[] = [];
  for (const [i, label] of hosts.entries()) sids.push(await openConnected(a, `dev-${i + 1}`, label));
  for (const sid of sids) files.host(sid);
  prepare(files, sids);
  await a.page.getByRole('button', { name: 'New transfer' }).first().click();
  const dialog = a.page.getByRole('dialog', { name: 'File transfer' });
  await dialog.waitFor();
  const sid = sids[0] ?? null;
  return {
    a,
    files,
    dialog,
    left: dialog.getByRole('region', { name: 'Left pane' }),
    right: dialog.getByRole('region', { name: 'Right pane' }),
    sid,
    sids,
    host: sid ? files.host(sid) : null
  };
}

const row = (pane: Locator, name: string) => pane.getByRole('row', { name: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(\\s|$)`) });
const pathOf = (pane: Locator) => pane.getByRole('textbox', { name: 'Path' }).inputValue();
const names = (pane: Locator) =>
  pane.getByRole('row').evaluateAll((rows) =>
    rows.slice(1).map((r) => (r.querySelector('td')?.textContent ?? '').replace(/\s+/g, ' ').trim())
  );

async function pickSide(pane: Locator, a: AppPage, label: string): Promise<void> {
  await pane.getByRole('button', { name: /^Side: / }).click();
  await a.page.getByRole('menuitem', { name: label, exact: true }).click();
}

describe('sides', () => {
  test('the right pane shows the open session at its home when "C:\\" cannot be listed; a listing failure shows its code', async () => {
    const { a, left, right, host } = await openDialog(['Reception PC'], (files, [sid]) => {
      files.host(sid!).fs.writeFile(`${HOST_HOME}/report.txt`, 'quarterly');
    });
    try {
      await right.getByRole('button', { name: 'Side: Reception PC' }).waitFor();
      await left.getByRole('button', { name: 'Side: This computer' }).waitFor();
      await row(right, 'report.txt').waitFor(POLL);
      expect(await pathOf(right)).toBe(HOST_HOME);
      expect(await pathOf(left)).toBe(LOCAL_HOME);
      expect(host!.ops.slice(0, 3).map((op) => op.kind)).toEqual(['ListDir', 'GetHomeDir', 'ListDir']);
      expect(host!.ops[0]).toMatchObject({ kind: 'ListDir', path: 'C:\\' });

      const field = right.getByRole('textbox', { name: 'Path' });
      await field.fill('/home/host/missing');
      await field.press('Enter');
      await right.getByRole('alert').getByText('NotFound: /home/host/missing: not found').waitFor(POLL);
      await field.press('Escape'); // the field goes back to the folder, which stayed; only its listing is gone
      expect(await pathOf(right)).toBe(HOST_HOME);
    } finally {
      await a.close();
    }
  });

  test('a host that can list "C:\\" opens there', async () => {
    const entry = { name: 'Windows', kind: 'Directory', size: 0, modified_unix_seconds: 1, is_hidden: false, is_readonly: false };
    const { a, right } = await openDialog(['Office PC'], (f, [sid]) =>
      f.host(sid!).override('ListDir', (op) =>
        (op as { path: string }).path === 'C:\\' ? { kind: 'ListDir', path: 'C:\\', entries: [entry] } : undefined
      )
    );
    try {
      await row(right, 'Windows').waitFor(POLL);
      expect(await pathOf(right)).toBe('C:\\');
      expect(await right.getByRole('button', { name: 'Up one level' }).isDisabled()).toBe(true);
    } finally {
      await a.close();
    }
  });

  test('with no open session both panes show this computer: files copy locally, folders are refused', async () => {
    const { a, files, dialog, left, right } = await openDialog([], (f) => {
      f.local.writeFile(`${LOCAL_HOME}/notes.txt`, 'local notes');
      f.local.mkdirp(`${LOCAL_HOME}/project`);
      f.local.mkdirp(`${LOCAL_HOME}/Downloads`);
    });
    try {
      await right.getByRole('button', { name: 'Side: This computer' }).waitFor();
      await row(right, 'Downloads').dblclick();
      await expect.poll(() => pathOf(right), POLL).toBe(`${LOCAL_HOME}/Downloads`);
      await row(left, 'notes.txt').click();
      await left.getByRole('button', { name: 'Send', exact: true }).click();
      await row(right, 'notes.txt').waitFor(POLL);
      expect(files.local.readText(`${LOCAL_HOME}/Downloads/notes.txt`)).toBe('local notes');

      await row(left, 'project').click();
      await left.getByRole('button', { name: 'Send', exact: true }).click();
      await dialog
        .getByRole('alert')
        .getByText("Transfer failed for project: Local→local folder copy isn't implemented yet — pick individual files for now.")
        .waitFor(POLL);
    } finally {
      await a.close();
    }
  });

  test('sessions running in the background or refused by policy are not offered', async () => {
    const a = await app.open({ path: null, signedIn: true });
    try {
      a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
      a.conductor.on('GET', '/api/v1/orgs/o1/me/permissions', { body: { permissions: [] } });
      FakeHostFiles.install(a.bridge);
      await a.page.goto(`${app.origin}/app/transfers`);
      await a.page.getByRole('heading', { name: 'File transfers', exact: true }).waitFor();
      const bg = await openConnected(a, 'dev-1', 'Backstage');
      await a.store('sessionStore', 'runInBackground', bg);
      const locked = await openConnected(a, 'dev-2', 'Locked down');
      await a.bridge.emit('multi-session-lifecycle', {
        session_id: locked,
        status: 'connected',
        effective_policy: { allow_file_transfer: false }
      });
      await openConnected(a, 'dev-3', 'Front desk');
      await a.page.getByRole('button', { name: 'New transfer' }).first().click();
      const right = a.page.getByRole('dialog').getByRole('region', { name: 'Right pane' });
      await right.getByRole('button', { name: 'Side: Front desk' }).click();
      const items = await a.page.getByRole('menuitem').allInnerTexts();
      expect(items.map((s) => s.trim())).toEqual(['This computer', 'Open sessions', 'Front desk']);
    } finally {
      await a.close();
    }
  });
});

describe('sending', () => {
  test('a file goes to the host and another comes back, byte for byte; the destination panes reload', WORK_TEST, async () => {
    const { a, files, dialog, left, right, host } = await openDialog(['Reception PC'], (f, [sid]) => {
      f.local.writeFile(`${LOCAL_HOME}/up.txt`, 'from the viewer');
      f.host(sid!).fs.writeFile(`${HOST_HOME}/down.txt`, 'from the host');
    });
    try {
      await row(left, 'up.txt').click();
      await left.getByRole('button', { name: 'Send', exact: true }).click();
      await row(right, 'up.txt').waitFor(WORK_WAIT);
      expect(host!.fs.readText(`${HOST_HOME}/up.txt`)).toBe('from the viewer');

      // Tab hands the keyboard to the other pane; F5 sends what is under the cursor there.
      await row(left, 'up.txt').click();
      await left.getByRole('grid').press('Tab');
      await expect.poll(() => right.getByRole('grid').evaluate((el) => el.parentElement === document.activeElement), POLL).toBe(true);
      await right.getByRole('grid').press('d');
      await right.getByRole('grid').press('F5');
      await row(left, 'down.txt').waitFor(WORK_WAIT);
      expect(files.local.readText(`${LOCAL_HOME}/down.txt`)).toBe('from the host');
      const transfers = dialog.getByRole('region', { name: 'Transfers' });
      await transfers.getByRole('listitem', { name: 'up.txt' }).getByText('100%').waitFor();
      await transfers.getByRole('listitem', { name: 'down.txt' }).getByText('100%').waitFor();
    } finally {
      await a.close();
    }
  });

  test('a local folder sent to the host becomes a folder transfer into the right pane\'s folder', async () => {
    const { a, dialog, left, right, host } = await openDialog(['Reception PC'], (f, [sid]) => {
      f.local.writeFile(`${LOCAL_HOME}/data/a.txt`, 'alpha');
      f.local.writeFile(`${LOCAL_HOME}/data/sub/b.txt`, 'beta');
      f.host(sid!).fs.mkdirp(`${HOST_HOME}/in`);
    });
    try {
      await row(right, 'in').dblclick();
      await expect.poll(() => pathOf(right), POLL).toBe(`${HOST_HOME}/in`);
      await row(left, 'data').click();
      await left.getByRole('button', { name: 'Send', exact: true }).click();
      await dialog.getByRole('listitem', { name: 'data/' }).getByText('(2/2)', { exact: false }).waitFor(WORK_WAIT);
      expect(host!.fs.readText(`${HOST_HOME}/in/data/sub/b.txt`)).toBe('beta');
      expect(host!.fs.readText(`${HOST_HOME}/in/data/a.txt`)).toBe('alpha');
      await row(right, 'data').waitFor(POLL);
    } finally {
      await a.close();
    }
  });

  test('a file the host lists under an unsafe name is never shown, so it cannot be fetched under it', async () => {
    const { a, right, host } = await openDialog(['Reception PC'], (f, [sid]) => {
      f.host(sid!).fs.writeFile(`${HOST_HOME}/fine.txt`, 'ok');
    });
    try {
      host!.override('ListDir', (op) =>
        (op as { path: string }).path === HOST_HOME
          ? {
              kind: 'ListDir',
              path: HOST_HOME,
              entries: ['fine.txt', '..', '../../etc/passwd', 'a\\b'].map((name) => ({
                name,
                kind: 'File',
                size: 2,
                modified_unix_seconds: 1,
                is_hidden: false,
                is_readonly: false
              }))
            }
          : undefined
      );
      await right.getByRole('button', { name: 'Refresh' }).click();
      await row(right, 'fine.txt').waitFor(POLL);
      await expect.poll(() => names(right), POLL).toEqual(['..', 'fine.txt']);
    } finally {
      await a.close();
    }
  });
});

describe('cut and paste', () => {
  test('cut across sides: the uploaded file leaves the recycle bin way, the failed one keeps its source', WORK_TEST, async () => {
    const { a, files, dialog, left, right, host } = await openDialog(['Reception PC'], (f) => {
      f.local.writeFile(`${LOCAL_HOME}/keep.txt`, 'will fail');
      f.local.writeFile(`${LOCAL_HOME}/move.txt`, 'will move');
    });
    try {
      host!.override('StartUpload', (op) =>
        (op as { dest_path: string }).dest_path.endsWith('keep.txt') ? { kind: 'Error', code: 'PermissionDenied', message: 'read-only folder' } : undefined
      );
      await row(left, 'keep.txt').click();
      await row(left, 'move.txt').click({ modifiers: ['Control'] });
      await left.getByRole('grid').press('Control+x');
      await row(right, '..').click();
      await right.getByRole('grid').press('Control+v');

      await dialog.getByRole('alert').getByText('Transfer failed for keep.txt: read-only folder', { exact: false }).waitFor(WORK_WAIT);
      await row(right, 'move.txt').waitFor(WORK_WAIT);
      // The source pane shows the move done: it reads its folder again once the source is gone.
      await expect.poll(() => names(left), WORK_WAIT).not.toContain('move.txt');
      expect(files.local.exists(`${LOCAL_HOME}/move.txt`)).toBe(false);
      expect(a.bridge.callsOf('delete_to_trash').map((c) => c.args)).toEqual([{ paths: [`${LOCAL_HOME}/move.txt`] }]);
      expect(files.local.readText(`${LOCAL_HOME}/keep.txt`)).toBe('will fail');
      expect(host!.fs.readText(`${HOST_HOME}/move.txt`)).toBe('will move');
      await row(left, 'keep.txt').waitFor();
    } finally {
      await a.close();
    }
  });

  test('cut and paste between two folders of one host renames; copy on one host copies there', async () => {
    const { a, left, right, host } = await openDialog(['Reception PC'], (f, [sid]) => {
      const fs = f.host(sid!).fs;
      fs.writeFile(`${HOST_HOME}/a/moved.txt`, 'm');
      fs.writeFile(`${HOST_HOME}/a/copied.txt`, 'c');
      fs.mkdirp(`${HOST_HOME}/b`);
    });
    try {
      await pickSide(left, a, 'Reception PC');
      await row(left, 'a').dblclick();
      await row(right, 'b').dblclick();
      await row(left, 'moved.txt').click();
      await left.getByRole('grid').press('Control+x');
      await row(right, '..').waitFor(POLL);
      await row(right, '..').click();
      await right.getByRole('grid').press('Control+v');
      await row(right, 'moved.txt').waitFor(POLL);
      expect(host!.ops.filter((op) => op.kind === 'Rename')).toEqual([
        { kind: 'Rename', from_path: `${HOST_HOME}/a/moved.txt`, to_path: `${HOST_HOME}/b/moved.txt` }
      ]);
      await expect.poll(() => names(left), POLL).toEqual(['..', 'copied.txt']);

      await row(left, 'copied.txt').click();
      await left.getByRole('button', { name: 'Send', exact: true }).click();
      await row(right, 'copied.txt').waitFor(WORK_WAIT);
      expect(host!.fs.readText(`${HOST_HOME}/a/copied.txt`)).toBe('c');
      expect(host!.fs.readText(`${HOST_HOME}/b/copied.txt`)).toBe('c');
    } finally {
      await a.close();
    }
  });
});

describe('moving folders', () => {
  const kept = (dialog: Locator) => dialog.getByRole('status').filter({ hasText: 'The folder stays' });

  /** Cuts `name` in `from` and pastes it into the folder `into` shows. */
  async function cutPaste(from: Locator, into: Locator, name: string): Promise<void> {
    await row(from, name).click();
    await from.getByRole('grid').press('Control+x');
    await row(into, '..').click();
    await into.getByRole('grid').press('Control+v');
  }

  test('this computer to the host: the copied files leave, the folder stays with its link and the folder it could not read', async () => {
    const { a, files, dialog, left, right, host } = await openDialog(['Reception PC'], (f) => {
      f.local.writeFile(`${LOCAL_HOME}/proj/a.txt`, 'alpha');
      f.local.writeFile(`${LOCAL_HOME}/proj/.env`, 'hidden but readable');
      f.local.writeFile(`${LOCAL_HOME}/proj/sub/b.txt`, 'beta');
      f.local.symlink(`${LOCAL_HOME}/proj/link`, '/etc/passwd');
      f.local.writeFile(`${LOCAL_HOME}/proj/locked/inside.txt`, 'unseen');
      f.local.faults.push((cmd, path) =>
        cmd === 'read_dir' && path === `${LOCAL_HOME}/proj/locked` ? 'Permission denied (os error 13)' : null
      );
    });
    try {
      await cutPaste(left, right, 'proj');
      // The notice comes once the copied files have left: the move is done.
      await kept(dialog).waitFor(WORK_WAIT);
      expect(await kept(dialog).innerText()).toContain(
        'Moved what could be moved out of “proj”. The folder stays, and so do 2 item(s) in it that were not moved: link (link, not copied), locked (could not be read).'
      );
      expect(host!.fs.readText(`${HOST_HOME}/proj/a.txt`)).toBe('alpha');
      expect(host!.fs.readText(`${HOST_HOME}/proj/.env`)).toBe('hidden but readable');
      expect(host!.fs.readText(`${HOST_HOME}/proj/sub/b.txt`)).toBe('beta');
      expect(files.local.below(`${LOCAL_HOME}/proj`)).toEqual(
        [`${LOCAL_HOME}/proj/link`, `${LOCAL_HOME}/proj/locked`, `${LOCAL_HOME}/proj/locked/inside.txt`, `${LOCAL_HOME}/proj/sub`].sort()
      );
      expect(a.bridge.callsOf('delete_to_trash').map((c) => c.args)).toEqual([
        { paths: [`${LOCAL_HOME}/proj/.env`, `${LOCAL_HOME}/proj/a.txt`, `${LOCAL_HOME}/proj/sub/b.txt`] }
      ]);
    } finally {
      await a.close();
    }
  });

  test('the host to this computer: the hidden file, the link and the file the host would not give stay on the host', async () => {
    const { a, files, dialog, left, right, host } = await openDialog(['Reception PC'], (f, [sid]) => {
      const fs = f.host(sid!).fs;
      fs.writeFile(`${HOST_HOME}/proj/a.txt`, 'alpha');
      fs.writeFile(`${HOST_HOME}/proj/.secret`, 'never listed for the copy');
      fs.symlink(`${HOST_HOME}/proj/link`, '/etc/passwd');
      fs.writeFile(`${HOST_HOME}/proj/zz-locked.txt`, 'unreadable');
    });
    try {
      host!.override('StartDownload', (op) =>
        (op as { src_path: string }).src_path.endsWith('zz-locked.txt')
          ? { kind: 'Error', code: 'PermissionDenied', message: 'access denied' }
          : undefined
      );
      await cutPaste(right, left, 'proj');
      await kept(dialog).waitFor(WORK_WAIT);
      expect(await kept(dialog).innerText()).toContain(
        'so do 3 item(s) in it that were not moved: .secret (hidden, not copied), link (link, not copied), zz-locked.txt (not copied).'
      );
      expect(files.local.readText(`${LOCAL_HOME}/proj/a.txt`)).toBe('alpha');
      expect(files.local.exists(`${LOCAL_HOME}/proj/.secret`)).toBe(false);
      expect(host!.fs.below(`${HOST_HOME}/proj`)).toEqual([
        `${HOST_HOME}/proj/.secret`,
        `${HOST_HOME}/proj/link`,
        `${HOST_HOME}/proj/zz-locked.txt`
      ]);
      expect(host!.fs.readText(`${HOST_HOME}/proj/.secret`)).toBe('never listed for the copy');
      expect(host!.ops.filter((o) => o.kind === 'Delete')).toEqual([{ kind: 'Delete', paths: [`${HOST_HOME}/proj/a.txt`] }]);
    } finally {
      await a.close();
    }
  });

  test('a folder copied whole leaves its source, either way', WORK_TEST, async () => {
    const { a, files, dialog, left, right, host } = await openDialog(['Reception PC'], (f, [sid]) => {
      f.local.writeFile(`${LOCAL_HOME}/up/a.txt`, 'up a');
      f.local.writeFile(`${LOCAL_HOME}/up/.hidden/b.txt`, 'up b');
      f.host(sid!).fs.writeFile(`${HOST_HOME}/down/c.txt`, 'down c');
      f.host(sid!).fs.writeFile(`${HOST_HOME}/down/sub/d.txt`, 'down d');
    });
    try {
      await cutPaste(left, right, 'up');
      // The source pane shows the move done: it reads its folder again once the source is gone.
      await expect.poll(() => names(left), WORK_WAIT).not.toContain('up');
      expect(files.local.exists(`${LOCAL_HOME}/up`)).toBe(false);
      expect(host!.fs.readText(`${HOST_HOME}/up/.hidden/b.txt`)).toBe('up b');
      expect(a.bridge.callsOf('delete_to_trash').map((c) => c.args)).toEqual([{ paths: [`${LOCAL_HOME}/up`] }]);

      await cutPaste(right, left, 'down');
      await expect.poll(() => names(right), WORK_WAIT).not.toContain('down');
      expect(host!.fs.exists(`${HOST_HOME}/down`)).toBe(false);
      expect(files.local.readText(`${LOCAL_HOME}/down/sub/d.txt`)).toBe('down d');
      expect(host!.ops.filter((o) => o.kind === 'Delete')).toEqual([{ kind: 'Delete', paths: [`${HOST_HOME}/down`] }]);
      await row(left, 'down').waitFor(POLL);
      expect(await kept(dialog).count()).toBe(0);
    } finally {
      await a.close();
    }
  });

  describe('a host whose recursive listing stops at depth 2 without saying so', () => {
    test('the host to this computer: the file below that depth stays on the host, the notice names it; a shallow folder goes whole', WORK_TEST, async () => {
      const { a, files, dialog, left, right, host } = await openDialog(['Reception PC'], (f, [sid]) => {
        const fs = f.host(sid!).fs;
        fs.writeFile(`${HOST_HOME}/proj/a.txt`, 'alpha');
        fs.writeFile(`${HOST_HOME}/proj/sub/deep/x.txt`, 'never listed');
        fs.writeFile(`${HOST_HOME}/flat/b.txt`, 'beta');
        fs.writeFile(`${HOST_HOME}/flat/sub/c.txt`, 'gamma');
        f.host(sid!).recursiveDepth = 2;
      });
      try {
        await cutPaste(right, left, 'proj');
        await kept(dialog).waitFor(WORK_WAIT);
        expect(await kept(dialog).innerText()).toContain(
          'Moved what could be moved out of “proj”. The folder stays, and so do 1 item(s) in it that were not moved: sub/deep/x.txt (not copied).'
        );
        expect(host!.fs.below(`${HOST_HOME}/proj`)).toEqual([
          `${HOST_HOME}/proj/sub`,
          `${HOST_HOME}/proj/sub/deep`,
          `${HOST_HOME}/proj/sub/deep/x.txt`
        ]);
        expect(host!.fs.readText(`${HOST_HOME}/proj/sub/deep/x.txt`)).toBe('never listed');
        expect(files.local.readText(`${LOCAL_HOME}/proj/a.txt`)).toBe('alpha');
        expect(files.local.exists(`${LOCAL_HOME}/proj/sub/deep/x.txt`)).toBe(false);
        expect(host!.ops.filter((o) => o.kind === 'Delete')).toEqual([{ kind: 'Delete', paths: [`${HOST_HOME}/proj/a.txt`] }]);
        // Each copied folder read on its own, hidden entries included.
        const plain = host!.ops.flatMap((o) => (o.kind === 'ListDir' && o.path.startsWith(`${HOST_HOME}/proj`) ? [o] : []));
        expect(plain.map((o) => `${o.path} ${o.show_hidden}`).sort()).toEqual(
          ['proj', 'proj/sub', 'proj/sub/deep'].map((p) => `${HOST_HOME}/${p} true`)
        );

        await cutPaste(right, left, 'flat');
        // A move that copies, reads every folder again and deletes: done when the source pane
        // reads its folder again without it.
        await expect.poll(() => names(right), WORK_WAIT).not.toContain('flat');
        expect(host!.fs.exists(`${HOST_HOME}/flat`)).toBe(false);
        expect(files.local.readText(`${LOCAL_HOME}/flat/sub/c.txt`)).toBe('gamma');
        expect(host!.ops.filter((o) => o.kind === 'Delete').at(-1)).toEqual({ kind: 'Delete', paths: [`${HOST_HOME}/flat`] });
        expect(await kept(dialog).count()).toBe(1);
      } finally {
        await a.close();
      }
    });

    test('this computer to the host and on the host itself: the deep file is copied or moved, the source goes', WORK_TEST, async () => {
      const { a, files, dialog, left, right, host } = await openDialog(['Reception PC'], (f, [sid]) => {
        f.local.writeFile(`${LOCAL_HOME}/proj/a.txt`, 'alpha');
        f.local.writeFile(`${LOCAL_HOME}/proj/sub/deep/x.txt`, 'deep here');
        f.host(sid!).fs.writeFile(`${HOST_HOME}/there/sub/deep/y.txt`, 'deep there');
        f.host(sid!).fs.mkdirp(`${HOST_HOME}/into`);
        f.host(sid!).recursiveDepth = 2;
      });
      try {
        await cutPaste(left, right, 'proj');
        await expect.poll(() => names(left), WORK_WAIT).not.toContain('proj');
        expect(files.local.exists(`${LOCAL_HOME}/proj`)).toBe(false);
        expect(host!.fs.readText(`${HOST_HOME}/proj/sub/deep/x.txt`)).toBe('deep here');
        expect(a.bridge.callsOf('delete_to_trash').map((c) => c.args)).toEqual([{ paths: [`${LOCAL_HOME}/proj`] }]);

        await pickSide(left, a, 'Reception PC');
        await row(right, 'into').dblclick();
        await row(right, '..').waitFor(POLL);
        await cutPaste(left, right, 'there');
        await row(right, 'there').waitFor(POLL);
        expect(host!.fs.readText(`${HOST_HOME}/into/there/sub/deep/y.txt`)).toBe('deep there');
        expect(host!.fs.exists(`${HOST_HOME}/there`)).toBe(false);
        expect(host!.ops.filter((o) => o.kind === 'Delete')).toEqual([]);
        expect(await kept(dialog).count()).toBe(0);
      } finally {
        await a.close();
      }
    });
  });

  test('one host to another: the folder is refused and stays whole; a file cut with it moves', WORK_TEST, async () => {
    const { a, files, dialog, left, right, sids } = await openDialog(['Reception PC', 'Lab PC'], (f, [one]) => {
      f.host(one!).fs.writeFile(`${HOST_HOME}/proj/a.txt`, 'alpha');
      f.host(one!).fs.writeFile(`${HOST_HOME}/proj/.secret`, 'hidden');
      f.host(one!).fs.writeFile(`${HOST_HOME}/note.txt`, 'note');
    });
    const [from, to] = [files.host(sids[0]!), files.host(sids[1]!)];
    try {
      await pickSide(left, a, 'Reception PC');
      await pickSide(right, a, 'Lab PC');
      await row(left, 'proj').click();
      await row(left, 'note.txt').click({ modifiers: ['Control'] });
      await left.getByRole('grid').press('Control+x');
      await row(right, '..').click();
      await right.getByRole('grid').press('Control+v');
      await dialog
        .getByRole('alert')
        .getByText("Transfer failed for proj: Cross-host folder copy isn't implemented yet", { exact: false })
        .waitFor(POLL);
      await row(right, 'note.txt').waitFor(WORK_WAIT);
      await expect.poll(() => names(left), WORK_WAIT).toEqual(['..', 'proj']);
      expect(from.fs.exists(`${HOST_HOME}/note.txt`)).toBe(false);
      expect(to.fs.readText(`${HOST_HOME}/note.txt`)).toBe('note');
      expect(from.fs.below(`${HOST_HOME}/proj`)).toEqual([`${HOST_HOME}/proj/.secret`, `${HOST_HOME}/proj/a.txt`]);
      expect(to.fs.exists(`${HOST_HOME}/proj`)).toBe(false);
      expect(from.ops.filter((o) => o.kind === 'Delete')).toEqual([{ kind: 'Delete', paths: [`${HOST_HOME}/note.txt`] }]);
    } finally {
      await a.close();
    }
  });
});

describe('pane operations on both sides', () => {
  test('new folder, rename and delete, worded for the recycle bin here and for the host there', async () => {
    const { a, files, left, right, host } = await openDialog(['Reception PC'], (f, [sid]) => {
      f.local.writeFile(`${LOCAL_HOME}/report.txt`, 'r');
      f.host(sid!).fs.writeFile(`${HOST_HOME}/old.log`, 'l');
    });
    try {
      for (const pane of [left, right]) {
        await pane.getByRole('button', { name: 'New folder' }).click();
        const field = pane.getByRole('textbox', { name: 'New folder name' });
        await field.fill('a/b');
        await field.press('Enter');
        await pane.getByText("Name can't contain slashes or backslashes.").waitFor();
        await field.fill('Reports');
        await field.press('Enter');
        await row(pane, 'Reports').waitFor(POLL);
      }
      expect(files.local.exists(`${LOCAL_HOME}/Reports`)).toBe(true);
      expect(host!.fs.exists(`${HOST_HOME}/Reports`)).toBe(true);

      // Rename preselects the name without its extension.
      await row(left, 'report.txt').click();
      await left.getByRole('grid').press('F2');
      const rename = left.getByRole('textbox', { name: 'Rename' });
      await expect
        .poll(() => rename.evaluate((el: HTMLInputElement) => el.value.slice(el.selectionStart ?? 0, el.selectionEnd ?? 0)), POLL)
        .toBe('report');
      await rename.press('Control+a');
      await rename.pressSequentially('summary.txt');
      await rename.press('Enter');
      await row(left, 'summary.txt').waitFor(POLL);
      expect(files.local.readText(`${LOCAL_HOME}/summary.txt`)).toBe('r');

      await row(right, 'old.log').click();
      await right.getByRole('grid').press('F2');
      await right.getByRole('textbox', { name: 'Rename' }).fill('new.log');
      await right.getByRole('textbox', { name: 'Rename' }).press('Enter');
      await row(right, 'new.log').waitFor(POLL);

      await row(left, 'summary.txt').click();
      await left.getByRole('button', { name: 'Delete' }).first().click();
      await left.getByText('Delete 1 item(s) to the Recycle Bin?').waitFor();
      await left.getByRole('group', { name: 'Delete' }).getByRole('button', { name: 'Delete' }).click();
      await expect.poll(() => names(left), POLL).not.toContain('summary.txt');
      expect(a.bridge.callsOf('delete_to_trash').map((c) => c.args)).toEqual([{ paths: [`${LOCAL_HOME}/summary.txt`] }]);

      await row(right, 'new.log').click();
      await right.getByRole('grid').press('Delete');
      await right.getByText('Delete 1 item(s) on the host? The host removes them for good.').waitFor();
      await right.getByRole('group', { name: 'Delete' }).getByRole('button', { name: 'Delete' }).click();
      await expect.poll(() => names(right), POLL).not.toContain('new.log');
      expect(host!.ops.filter((op) => op.kind === 'Delete')).toEqual([{ kind: 'Delete', paths: [`${HOST_HOME}/new.log`] }]);
    } finally {
      await a.close();
    }
  });
});
