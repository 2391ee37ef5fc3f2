// One file pane driven as a person drives it: sorting headings, the cursor and selection by keys
// and mouse, type-ahead, the ".." row, history with the path field, hidden entries, quick places
// and the context menu. The pane shows this computer's in-memory disk.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Locator } from 'playwright-core';
import { TestApp, type AppPage } from './support/app';
import { FakeHostFiles, LOCAL_HOME } from './support/fake-host-files';

let app: TestApp;
beforeAll(async () => {
  app = await TestApp.start();
});
afterAll(async () => {
  await app?.close();
});

const POLL = { timeout: 10_000 };

/** The dialog with no session: both panes show this computer; the left one is used. */
async function openPane(prepare: (files: FakeHostFiles) => void): Promise<{ a: AppPage; pane: Locator; files: FakeHostFiles }> {
  const a = await app.open({ path: null, signedIn: true });
  a.conductor.on('GET', '/api/v1/orgs', { body: [{ id: 'o1', name: 'Acme Support' }] });
  a.conductor.on('GET', '/api/v1/orgs/o1/me/permissions', { body: { permissions: [] } });
  const files = FakeHostFiles.install(a.bridge);
  prepare(files);
  await a.page.goto(`${app.origin}/app/transfers`);
  await a.page.getByRole('heading', { name: 'File transfers', exact: true }).waitFor();
  await a.page.getByRole('button', { name: 'New transfer' }).first().click();
  const pane = a.page.getByRole('dialog').getByRole('region', { name: 'Left pane' });
  await pane.getByRole('row').nth(1).waitFor(POLL);
  return { a, pane, files };
}

const rowNames = (pane: Locator) =>
  pane.getByRole('row').evaluateAll((rows) => rows.slice(1).map((r) => (r.querySelector('td')?.textContent ?? '').replace(/\s+/g, ' ').trim()));
const selectedNames = (pane: Locator) =>
  pane
    .getByRole('row', { selected: true })
    .evaluateAll((rows) => rows.map((r) => (r.querySelector('td')?.textContent ?? '').replace(/\s+/g, ' ').trim()));
const pathOf = (pane: Locator) => pane.getByRole('textbox', { name: 'Path' }).inputValue();

describe('list', () => {
  test('headings sort by name, size and time with folders first; hidden entries show on request', async () => {
    const { a, pane } = await openPane((f) => {
      f.local.writeFile(`${LOCAL_HOME}/work/b-small.txt`, 'x', 3_000_000);
      f.local.writeFile(`${LOCAL_HOME}/work/a-big.bin`, new Uint8Array(5000), 1_000_000);
      f.local.writeFile(`${LOCAL_HOME}/work/c-mid.dat`, new Uint8Array(2000), 2_000_000);
      f.local.writeFile(`${LOCAL_HOME}/work/.secret`, 'h', 4_000_000);
      f.local.mkdirp(`${LOCAL_HOME}/work/zz-folder`);
    });
    try {
      const field = pane.getByRole('textbox', { name: 'Path' });
      await field.fill(`${LOCAL_HOME}/work`);
      await field.press('Enter');
      await expect.poll(() => rowNames(pane), POLL).toEqual(['..', 'zz-folder', 'a-big.bin', 'b-small.txt', 'c-mid.dat']);

      await pane.getByRole('button', { name: 'Size' }).click();
      await expect.poll(() => rowNames(pane), POLL).toEqual(['..', 'zz-folder', 'b-small.txt', 'c-mid.dat', 'a-big.bin']);
      await pane.getByRole('button', { name: 'Modified' }).click();
      await pane.getByRole('button', { name: 'Modified' }).click();
      await expect.poll(() => rowNames(pane), POLL).toEqual(['..', 'zz-folder', 'b-small.txt', 'c-mid.dat', 'a-big.bin']);
      expect(await pane.getByRole('columnheader', { name: /Modified/ }).getAttribute('aria-sort')).toBe('descending');
      expect(await pane.getByRole('button', { name: 'Size' }).getAttribute('title')).toBe('Sort by Size');
      expect(await pane.getByRole('row', { name: /^c-mid\.dat/ }).getByRole('gridcell').nth(1).innerText()).toBe('2.0 KB');

      await pane.getByRole('checkbox', { name: 'Hidden' }).click();
      await pane.getByRole('row', { name: /^\.secret \(hidden\)/ }).waitFor(POLL);
    } finally {
      await a.close();
    }
  });
});

describe('keys', () => {
  const many = (f: FakeHostFiles) => {
    for (let i = 0; i < 20; i++) f.local.writeFile(`${LOCAL_HOME}/list/f${String(i).padStart(2, '0')}.txt`, 'x');
    f.local.writeFile(`${LOCAL_HOME}/list/readme.md`, 'r');
    f.local.writeFile(`${LOCAL_HOME}/list/Report.txt`, 'r');
    f.local.writeFile(`${LOCAL_HOME}/list/rust.rs`, 'r');
  };

  async function intoList(pane: Locator): Promise<Locator> {
    const field = pane.getByRole('textbox', { name: 'Path' });
    await field.fill(`${LOCAL_HOME}/list`);
    await field.press('Enter');
    await pane.getByRole('row', { name: /^rust\.rs/ }).waitFor(POLL);
    return pane.getByRole('grid');
  }

  test('cursor moves select alone, Shift extends from the anchor, Page Down moves twelve and stops at the end', async () => {
    const { a, pane } = await openPane(many);
    try {
      const grid = await intoList(pane);
      await pane.getByRole('row', { name: /^f00\.txt/ }).click();
      await grid.press('ArrowDown');
      expect(await selectedNames(pane)).toEqual(['f01.txt']);
      await grid.press('Shift+ArrowDown');
      await grid.press('Shift+ArrowDown');
      expect(await selectedNames(pane)).toEqual(['f01.txt', 'f02.txt', 'f03.txt']);
      await grid.press('PageDown');
      expect(await selectedNames(pane)).toEqual(['f15.txt']);
      await grid.press('PageDown');
      expect(await selectedNames(pane)).toEqual(['rust.rs']);
      await pane.getByRole('row', { name: /^f05\.txt/ }).click({ modifiers: ['Control'] });
      expect(await selectedNames(pane)).toEqual(['f05.txt', 'rust.rs']);
      await grid.press('Control+a');
      expect(await selectedNames(pane)).toHaveLength(23);
      await grid.press('Escape');
      expect(await selectedNames(pane)).toEqual([]);
      await expect.poll(() => pane.getByRole('button', { name: /^Send/ }).isDisabled()).toBe(true);
    } finally {
      await a.close();
    }
  });

  test('typing quickly searches by the beginning of names; a pause starts a new search', async () => {
    const { a, pane } = await openPane(many);
    try {
      const grid = await intoList(pane);
      await pane.getByRole('row', { name: /^f00\.txt/ }).click();
      // "Quickly" is the user's too: the keys go from inside the page, each once the page has shown
      // the one before, so a busy machine cannot spread them past the search's time window.
      const shownAfterEach = await grid.evaluate(async (el, keys) => {
        const shown: string[][] = [];
        for (const key of keys) {
          el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
          await new Promise((done) => setTimeout(done, 0));
          shown.push(
            Array.from(el.querySelectorAll('tr[aria-selected="true"]'), (r) =>
              (r.querySelector('td')?.textContent ?? '').replace(/\s+/g, ' ').trim()
            )
          );
        }
        return shown;
      }, ['r', 'e', 'p']);
      expect(shownAfterEach).toEqual([['readme.md'], ['readme.md'], ['Report.txt']]);
      // A pause longer than the window (a busy machine only makes it longer).
      await a.page.waitForTimeout(800);
      await grid.press('r'); // a new one-letter search, after the cursor
      expect(await selectedNames(pane)).toEqual(['rust.rs']);
    } finally {
      await a.close();
    }
  });

  test('Home reaches the ".." row and Enter there goes up; Back and Forward follow the history', async () => {
    const { a, pane } = await openPane(many);
    try {
      const grid = await intoList(pane);
      const back = pane.getByRole('button', { name: 'Back' });
      const forward = pane.getByRole('button', { name: 'Forward' });
      expect(await forward.isDisabled()).toBe(true);
      await pane.getByRole('row', { name: /^f03\.txt/ }).click();
      await grid.press('Home');
      await grid.press('Enter');
      await expect.poll(() => pathOf(pane), POLL).toBe(LOCAL_HOME);
      await back.click();
      await expect.poll(() => pathOf(pane), POLL).toBe(`${LOCAL_HOME}/list`);
      await back.click();
      await expect.poll(() => pathOf(pane), POLL).toBe(LOCAL_HOME);
      await expect.poll(() => back.isDisabled(), POLL).toBe(true);
      await forward.click();
      await expect.poll(() => pathOf(pane), POLL).toBe(`${LOCAL_HOME}/list`);
      expect(await forward.isDisabled()).toBe(false);
      // The mouse's back and forward buttons go to the active pane, wherever the pointer is.
      const mouse = (button: number) =>
        a.page.evaluate((b) => {
          document.body.dispatchEvent(new MouseEvent('mousedown', { button: b, bubbles: true }));
          document.body.dispatchEvent(new MouseEvent('mouseup', { button: b, bubbles: true }));
        }, button);
      await mouse(3);
      await expect.poll(() => pathOf(pane), POLL).toBe(LOCAL_HOME);
      await mouse(4);
      await expect.poll(() => pathOf(pane), POLL).toBe(`${LOCAL_HOME}/list`);

      // A typed path drops the forward history.
      const field = pane.getByRole('textbox', { name: 'Path' });
      await field.fill('/tmp');
      await field.press('Enter');
      await pane.getByRole('row', { name: /^\.\./ }).waitFor(POLL);
      await expect.poll(() => forward.isDisabled(), POLL).toBe(true);
      await expect.poll(() => pathOf(pane), POLL).toBe('/tmp');
    } finally {
      await a.close();
    }
  });
});

describe('menus', () => {
  test('quick places that answer after a typed path was entered stay closed over that folder', async () => {
    const { a, pane, files } = await openPane((f) => f.local.writeFile(`${LOCAL_HOME}/work/a.txt`, 'a'));
    try {
      // Both panes have settled, so every folder lookup from here on is the quick places'.
      await a.page.getByRole('dialog').getByRole('region', { name: 'Right pane' }).getByRole('row').nth(1).waitFor(POLL);
      let answer!: () => void;
      files.foldersHeld = new Promise((go) => (answer = go));
      const before = a.bridge.calls.length;
      const lookedUp = (directory: number) => () =>
        a.bridge.calls
          .slice(before)
          .some((c) => c.cmd === 'plugin:path|resolve_directory' && (c.args as { directory: number }).directory === directory);
      const field = pane.getByRole('textbox', { name: 'Path' });
      await field.fill(`${LOCAL_HOME}/work`);
      await expect.poll(lookedUp(21), POLL).toBe(true); // the home folder, first of the quick places, held
      await field.press('Enter');
      await pane.getByRole('row', { name: /^a\.txt/ }).waitFor(POLL);

      files.foldersHeld = null;
      answer();
      // Downloads is the last folder looked up; the list is complete a moment later.
      await expect.poll(lookedUp(7), POLL).toBe(true);
      await a.page.evaluate(() => new Promise((done) => setTimeout(done, 300)));
      expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(await pane.getByRole('listbox', { name: 'Quick places' }).count()).toBe(0);
      await pane.getByRole('button', { name: 'Size' }).click({ timeout: 5000 });
    } finally {
      await a.close();
    }
  });

  test('quick places drop down from the path field; the context menu acts on the row it opened on', async () => {
    const { a, pane } = await openPane((f) => {
      f.local.writeFile(`${LOCAL_HOME}/Downloads/got.zip`, 'z');
      f.local.writeFile(`${LOCAL_HOME}/one.txt`, '1');
    });
    try {
      await pane.getByRole('textbox', { name: 'Path' }).focus();
      const places = pane.getByRole('listbox', { name: 'Quick places' });
      await places.waitFor(POLL);
      const labels = (await places.getByRole('option').allInnerTexts()).map((s) => s.trim());
      expect(labels[0]).toBe(LOCAL_HOME);
      expect(labels).toContain('Downloads');
      expect(labels[labels.length - 1]).toBe('/');
      await places.getByRole('option', { name: 'Downloads' }).click();
      await pane.getByRole('row', { name: /^got\.zip/ }).waitFor(POLL);

      await pane.getByRole('row', { name: /^got\.zip/ }).click({ button: 'right' });
      const menu = a.page.getByRole('menu');
      await menu.waitFor();
      expect((await menu.getByRole('menuitem').allInnerTexts()).map((s) => s.trim())).toEqual([
        'Send',
        'Rename',
        'Copy',
        'Cut',
        'Paste',
        'Delete'
      ]);
      expect(await menu.getByRole('menuitem', { name: 'Paste' }).getAttribute('aria-disabled')).toBe('true');
      await menu.getByRole('menuitem', { name: 'Rename' }).click();
      await pane.getByRole('textbox', { name: 'Rename' }).waitFor();
      expect(await selectedNames(pane)).toEqual(['got.zip']);
    } finally {
      await a.close();
    }
  });
});
