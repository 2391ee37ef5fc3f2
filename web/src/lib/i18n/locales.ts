// The languages of the interface and the rule that picks one at start.

export const SUPPORTED_LOCALES = [
  { code: 'en', labelKey: 'lang.english' },
  { code: 'cs', labelKey: 'lang.czech' }
] as const;

export type LocaleCode = (typeof SUPPORTED_LOCALES)[number]['code'];

export const DEFAULT_LOCALE: LocaleCode = 'en';
export const FALLBACK_LOCALE: LocaleCode = 'en';

/** Web Storage key of the chosen language, stored as the bare code. */
export const LOCALE_STORAGE_KEY = 'pellwick.locale';

/** Exactly "en" or "cs": case matters and a region part is not accepted. */
export function isSupportedLocale(code: unknown): code is LocaleCode {
  return typeof code === 'string' && SUPPORTED_LOCALES.some((l) => l.code === code);
}

/**
 * The language to start with: the stored choice when it is supported, else the first two letters
 * of the platform's language when those are supported, else English.
 */
export function chooseStartLocale(stored: string | null | undefined, platformLanguage: string | null | undefined): LocaleCode {
  if (stored && isSupportedLocale(stored)) return stored;
  const platform = (platformLanguage || DEFAULT_LOCALE).slice(0, 2).toLowerCase();
  if (isSupportedLocale(platform)) return platform;
  return DEFAULT_LOCALE;
}

/** The dictionaries a locale needs: its own, then the fallback's. */
export function localeChain(code: LocaleCode): LocaleCode[] {
  return code === FALLBACK_LOCALE ? [code] : [code, FALLBACK_LOCALE];
}
