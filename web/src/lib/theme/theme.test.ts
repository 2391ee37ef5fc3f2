import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { effectiveModeOf, isModePreference } from './mode.svelte';
import { PersistedValue } from './persisted.svelte';

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

let storage: MemoryStorage;
let listeners: ((e: { key: string; newValue: string | null }) => void)[];

beforeEach(() => {
  storage = new MemoryStorage();
  listeners = [];
  vi.stubGlobal('window', {
    localStorage: storage,
    sessionStorage: new MemoryStorage(),
    addEventListener: (_: string, fn: (e: { key: string; newValue: string | null }) => void) => listeners.push(fn),
    removeEventListener: () => {}
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('effective mode', () => {
  test.each([
    ['light', false, 'light'],
    ['light', true, 'light'],
    ['dark', true, 'dark'],
    ['system', true, 'light'],
    ['system', false, 'dark']
  ] as const)('%s with a light system %s → %s', (pref, light, mode) => {
    expect(effectiveModeOf(pref, light)).toBe(mode);
  });

  test('only the three words are preferences', () => {
    expect(['light', 'dark', 'system'].every(isModePreference)).toBe(true);
    expect(['blue', 'Dark', '', null].some(isModePreference)).toBe(false);
  });
});

describe('PersistedValue', () => {
  test('nothing stored: the initial value is kept and written', () => {
    const v = new PersistedValue('k', { a: 1 });
    expect(v.current).toEqual({ a: 1 });
    expect(storage.getItem('k')).toBe('{"a":1}');
  });

  test('a stored value wins over the initial one and is re-read on every access', () => {
    storage.setItem('k', '{"a":2}');
    const v = new PersistedValue('k', { a: 1 });
    expect(v.current).toEqual({ a: 2 });
    storage.setItem('k', '{"a":3}');
    expect(v.current).toEqual({ a: 3 });
  });

  test('an unreadable stored text logs the parse error and falls back', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    storage.setItem('k', '{oops');
    const v = new PersistedValue('k', 7);
    expect(v.current).toBe(7);
    expect(error.mock.calls[0]![0]).toBe('Error when parsing "{oops" from persisted store "k"');
  });

  test('a failing write is logged and the page goes on', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const v = new PersistedValue('k', 1);
    storage.failWrites = true;
    v.current = 2;
    expect(error.mock.calls.at(-1)![0]).toBe('Error when writing value from persisted store "k" to local');
    expect(v.current).toBe(1);
  });

  test('null is not written; a field set on a read object writes the whole value back', () => {
    const v = new PersistedValue<{ list: number[]; name: string } | null>('k', { list: [1], name: 'a' });
    v.current = null;
    expect(storage.getItem('k')).toBe('{"list":[1],"name":"a"}');
    const live = v.current!;
    live.name = 'b';
    expect(storage.getItem('k')).toBe('{"list":[1],"name":"b"}');
    live.list.push(2);
    expect(JSON.parse(storage.getItem('k')!)).toEqual({ list: [1, 2], name: 'b' });
  });

  test("another window's change becomes the fallback; a removal is ignored", () => {
    const v = new PersistedValue('k', 'x', { serializer: { serialize: (s) => s, deserialize: (s) => s } });
    expect(listeners).toHaveLength(1);
    storage.items.delete('k');
    listeners[0]!({ key: 'k', newValue: 'y' });
    expect(v.current).toBe('y');
    listeners[0]!({ key: 'k', newValue: null });
    expect(v.current).toBe('y');
    listeners[0]!({ key: 'other', newValue: 'z' });
    expect(v.current).toBe('y');
  });

  test('session storage does not follow other windows', () => {
    new PersistedValue('k', 1, { storage: 'session' });
    expect(listeners).toHaveLength(0);
  });
});
