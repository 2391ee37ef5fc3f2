import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { SavedHostsStore, readSavedHosts, savedHostsKey } from './saved-hosts.svelte';

// A small web storage for the store to read and write.
class MemoryStorage {
  items = new Map<string, string>();
  getItem = (k: string) => this.items.get(k) ?? null;
  setItem = (k: string, v: string) => void this.items.set(k, v);
  removeItem = (k: string) => void this.items.delete(k);
}

let storage: MemoryStorage;
beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal('localStorage', storage);
  // Outside the application the password commands fail; the store carries on without them.
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('saved hosts', () => {
  test('keys per user and organisation, "_anon" and "_none" when absent', () => {
    expect(savedHostsKey('u1', 'o1')).toBe('pv-saved-hosts:u1:o1');
    expect(savedHostsKey(null, null)).toBe('pv-saved-hosts:_anon:_none');
  });

  test('adding normalises, replaces the same code (moved to the end) and never stores a password', async () => {
    const store = new SavedHostsStore();
    store.activate('u1', 'o1');
    const first = await store.add('Office', '111-222-333', 'pw1', '  ');
    await store.add('Lab', '444555666', 'pw2', ' bench ');
    const again = await store.add('   ', '111 222 333', 'pw3', null);
    expect(store.list.map((e) => [e.label, e.code, e.description])).toEqual([
      ['Lab', '444555666', 'bench'],
      ['Code 111222333', '111222333', null]
    ]);
    expect(again.id).not.toBe(first.id);
    const raw = storage.getItem('pv-saved-hosts:u1:o1')!;
    expect(raw).not.toMatch(/pw\d/);
    expect(readSavedHosts('pv-saved-hosts:u1:o1')).toEqual(store.list);
  });

  test('editing a code to another entry\'s code removes that entry; unknown ids give null', async () => {
    const store = new SavedHostsStore();
    store.activate('u1', 'o1');
    const a = await store.add('A', '111111111', 'x', null);
    await store.add('B', '222222222', 'y', null);
    const edited = await store.update(a.id, 'A2', '222222222', 'z', null);
    expect(edited).toMatchObject({ id: a.id, created_at: a.created_at, label: 'A2', code: '222222222' });
    expect(store.list.map((e) => e.label)).toEqual(['A2']);
    expect(await store.update('missing', 'x', '333333333', 'p', null)).toBeNull();
  });

  test('each pair has its own list; unreadable records read as empty', () => {
    storage.setItem('pv-saved-hosts:u1:o2', JSON.stringify({ v: 1, entries: [{ id: 'h', label: 'L', code: '12345', description: null, created_at: '' }] }));
    storage.setItem('pv-saved-hosts:u1:o3', JSON.stringify({ v: 2, entries: [] }));
    storage.setItem('pv-saved-hosts:u1:o4', '{not json');
    storage.setItem('pv-saved-hosts:u1:o5', JSON.stringify({ v: 1, entries: 'nope' }));
    const store = new SavedHostsStore();
    store.activate('u1', 'o2');
    expect(store.list.map((e) => e.code)).toEqual(['12345']);
    for (const org of ['o3', 'o4', 'o5', 'o1']) {
      store.activate('u1', org);
      expect(store.list, org).toEqual([]);
    }
  });
});
