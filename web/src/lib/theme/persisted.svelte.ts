// A value kept in Web Storage, readable and writable through `current`, in step with other windows
// of the same origin.

export interface Serializer<T> {
  serialize(value: T): string;
  deserialize(text: string): T | undefined;
}

export interface PersistedValueOptions<T> {
  storage?: 'local' | 'session';
  serializer?: Serializer<T>;
  /** Follow changes made by other windows (local storage only). Default on. */
  syncTabs?: boolean;
}

const jsonSerializer: Serializer<unknown> = {
  serialize: (value) => JSON.stringify(value),
  deserialize: (text) => JSON.parse(text)
};

export class PersistedValue<T> {
  readonly key: string;
  readonly #storageName: 'local' | 'session';
  readonly #serializer: Serializer<T>;
  #fallback: T;
  /** Bumped whenever the stored value may have changed, so readers of `current` re-run. */
  #version = $state(0);
  #unsubscribe: (() => void) | null = null;

  constructor(key: string, initial: T, options: PersistedValueOptions<T> = {}) {
    this.key = key;
    this.#storageName = options.storage ?? 'local';
    this.#serializer = options.serializer ?? (jsonSerializer as Serializer<T>);
    this.#fallback = initial;

    const stored = this.#read();
    if (stored !== null) {
      const value = this.#deserialize(stored);
      if (value !== undefined) this.#fallback = value;
    } else {
      this.#write(initial);
    }

    const syncTabs = options.syncTabs ?? true;
    if (syncTabs && this.#storageName === 'local' && typeof window !== 'undefined') {
      const onStorage = (event: StorageEvent) => {
        if (event.key !== this.key || event.newValue === null) return;
        const value = this.#deserialize(event.newValue);
        if (value !== undefined) this.#fallback = value;
        this.#version += 1;
      };
      window.addEventListener('storage', onStorage);
      this.#unsubscribe = () => window.removeEventListener('storage', onStorage);
    }
  }

  get current(): T {
    void this.#version;
    const stored = this.#read();
    const value = stored === null ? undefined : this.#deserialize(stored);
    const result = value === undefined ? this.#fallback : value;
    return this.#live(result, result);
  }

  set current(value: T) {
    this.#write(value);
    this.#version += 1;
  }

  /** Stops following other windows. */
  dispose(): void {
    this.#unsubscribe?.();
    this.#unsubscribe = null;
  }

  #storage(): Storage | null {
    try {
      if (typeof window === 'undefined') return null;
      return this.#storageName === 'local' ? window.localStorage : window.sessionStorage;
    } catch {
      return null;
    }
  }

  #read(): string | null {
    try {
      return this.#storage()?.getItem(this.key) ?? null;
    } catch {
      return null;
    }
  }

  #write(value: T): void {
    if (value === null || value === undefined) return;
    try {
      this.#storage()?.setItem(this.key, this.#serializer.serialize(value));
    } catch (err) {
      console.error(`Error when writing value from persisted store "${this.key}" to ${this.#storageName}`, err);
    }
  }

  #deserialize(text: string): T | undefined {
    try {
      return this.#serializer.deserialize(text);
    } catch (err) {
      console.error(`Error when parsing "${text}" from persisted store "${this.key}"`, err);
      return undefined;
    }
  }

  // An object or array read through `current` writes the whole value back when one of its
  // fields is set.
  #live<V>(value: V, root: T): V {
    if (value === null || typeof value !== 'object') return value;
    return new Proxy(value as object, {
      get: (target, prop, receiver) => this.#live(Reflect.get(target, prop, receiver), root),
      set: (target, prop, v, receiver) => {
        const ok = Reflect.set(target, prop, v, receiver);
        this.current = root;
        return ok;
      }
    }) as V;
  }
}
