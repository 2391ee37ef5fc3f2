// Message lookup and ICU MessageFormat formatting over loaded dictionaries, with the caches that
// keep re-rendering cheap. Independent of Svelte so it can be tested on its own.

import { IntlMessageFormat } from 'intl-messageformat';
import { lookupMessage, type Dictionary } from './dictionary';
import { localeChain, type LocaleCode } from './locales';

export interface TranslateOptions {
  /** Placeholder values; without them the message is returned as it stands. */
  values?: Record<string, unknown>;
  /** The text to show when no dictionary has the key (instead of the key itself). */
  default?: string;
}

export class Translator {
  #dictionaries = new Map<LocaleCode, Dictionary>();
  #lookups = new Map<string, string | null>();
  #formatters = new Map<string, IntlMessageFormat | null>();
  #warn: (message: string) => void;

  constructor(warn: (message: string) => void = (m) => console.warn(m)) {
    this.#warn = warn;
  }

  hasDictionary(code: LocaleCode): boolean {
    return this.#dictionaries.has(code);
  }

  addDictionary(code: LocaleCode, dict: Dictionary): void {
    this.#dictionaries.set(code, dict);
    // A new dictionary can fill keys that were missing before.
    this.#lookups.clear();
  }

  /** The message text of `key` in `locale`, falling back to English; null when none has it. */
  lookup(locale: LocaleCode, key: string): string | null {
    const cacheKey = `${locale}\u0000${key}`;
    const cached = this.#lookups.get(cacheKey);
    if (cached !== undefined) return cached;
    let found: string | null = null;
    for (const code of localeChain(locale)) {
      const text = lookupMessage(this.#dictionaries.get(code), key);
      if (text !== undefined) {
        found = text;
        break;
      }
    }
    this.#lookups.set(cacheKey, found);
    return found;
  }

  translate(locale: LocaleCode, key: string, options?: TranslateOptions): string {
    const text = this.lookup(locale, key);
    if (text === null) return options?.default ?? key;
    if (!options?.values) return text;
    const formatter = this.#formatter(locale, key, text);
    if (!formatter) return text;
    try {
      const out = formatter.format(options.values);
      return Array.isArray(out) ? out.join('') : String(out);
    } catch (err) {
      this.#warn(`t: cannot format "${key}": ${err instanceof Error ? err.message : String(err)}`);
      return text;
    }
  }

  #formatter(locale: LocaleCode, key: string, text: string): IntlMessageFormat | null {
    const cacheKey = `${locale}\u0000${text}`;
    const cached = this.#formatters.get(cacheKey);
    if (cached !== undefined) return cached;
    let formatter: IntlMessageFormat | null;
    try {
      // Tags are plain text in our messages.
      formatter = new IntlMessageFormat(text, locale, undefined, { ignoreTag: true });
    } catch (err) {
      this.#warn(`t: message "${key}" does not parse: ${err instanceof Error ? err.message : String(err)}`);
      formatter = null;
    }
    this.#formatters.set(cacheKey, formatter);
    return formatter;
  }
}
