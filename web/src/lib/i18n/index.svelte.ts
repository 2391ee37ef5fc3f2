// The interface language: `t`, `initLocale`, `setLocale` and the observable current locale.
// Dictionaries are separate modules, fetched the first time a locale needs them.

import type { Dictionary } from './dictionary';
import {
  chooseStartLocale,
  FALLBACK_LOCALE,
  isSupportedLocale,
  localeChain,
  LOCALE_STORAGE_KEY,
  type LocaleCode
} from './locales';
import { Translator, type TranslateOptions } from './translator';

export { SUPPORTED_LOCALES, LOCALE_STORAGE_KEY, isSupportedLocale, type LocaleCode } from './locales';
export type { TranslateOptions } from './translator';

const loaders: Record<LocaleCode, () => Promise<Dictionary>> = {
  en: () => import('./dictionaries/en').then((m) => m.default),
  cs: () => import('./dictionaries/cs').then((m) => m.default)
};

const translator = new Translator();
// Loads in progress; not state: nothing renders from it.
// eslint-disable-next-line svelte/prefer-svelte-reactivity
const inflight = new Map<LocaleCode, Promise<void>>();

class LocaleState {
  /** The locale in force. */
  current = $state<LocaleCode>(FALLBACK_LOCALE);
  /** Bumped when a dictionary finishes loading, so every text is produced again. */
  revision = $state(0);
}

const state = new LocaleState();

function loadDictionary(code: LocaleCode): Promise<void> {
  if (translator.hasDictionary(code)) return Promise.resolve();
  let pending = inflight.get(code);
  if (!pending) {
    pending = loaders[code]().then((dict) => {
      translator.addDictionary(code, dict);
      inflight.delete(code);
      state.revision += 1;
    });
    inflight.set(code, pending);
  }
  return pending;
}

function applyLocale(code: LocaleCode): void {
  state.current = code;
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

function readStoredLocale(): string | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

/** Picks the starting language and waits for its dictionaries. Stores nothing. */
export async function initLocale(): Promise<void> {
  const platform = typeof navigator === 'undefined' ? null : navigator.language;
  const code = chooseStartLocale(readStoredLocale(), platform);
  await Promise.all(localeChain(code).map(loadDictionary));
  applyLocale(code);
}

/** Switches the language once its dictionary is loaded, and remembers the choice. */
export async function setLocale(code: string): Promise<void> {
  if (!isSupportedLocale(code)) {
    console.warn(`setLocale: unsupported locale ${code}; ignoring`);
    return;
  }
  await Promise.all(localeChain(code).map(loadDictionary));
  applyLocale(code);
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // Not remembered; the choice still holds for this page.
  }
}

/** The code of the locale in force (observable). */
export function currentLocale(): LocaleCode {
  return state.current;
}

/** The display text of a dotted key in the current language (observable). */
export function t(key: string, options?: TranslateOptions): string {
  // Reading both makes every caller in a template re-run when either changes.
  void state.revision;
  return translator.translate(state.current, key, options);
}
