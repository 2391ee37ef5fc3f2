// Light and dark appearance: the user's preference (light, dark or following the system), kept in
// Web Storage, applied to the root element as the class `dark` and `color-scheme`.

import { PersistedValue } from './persisted.svelte';

export type ModePreference = 'light' | 'dark' | 'system';
export type EffectiveMode = 'light' | 'dark';

/** Web Storage key of the preference, stored as the bare word. */
export const MODE_STORAGE_KEY = 'pv-theme-mode';
export const DEFAULT_MODE: ModePreference = 'dark';
const LIGHT_QUERY = '(prefers-color-scheme: light)';

export function isModePreference(value: unknown): value is ModePreference {
  return value === 'light' || value === 'dark' || value === 'system';
}

/** "system" follows the system only when it asks for light; no preference at all gets dark. */
export function effectiveModeOf(preference: ModePreference, systemPrefersLight: boolean): EffectiveMode {
  if (preference === 'system') return systemPrefersLight ? 'light' : 'dark';
  return preference;
}

class ThemeMode {
  #stored: PersistedValue<ModePreference> | null = null;
  #preference = $state<ModePreference>(DEFAULT_MODE);
  #systemPrefersLight = $state(false);
  #applications = 0;

  /** The chosen preference (observable). */
  get modePreference(): ModePreference {
    return this.#preference;
  }

  /** The mode in force (observable). */
  get effectiveMode(): EffectiveMode {
    return effectiveModeOf(this.#preference, this.#systemPrefersLight);
  }

  /**
   * Reads the stored preference (a word that is not one of the three counts as absent), applies
   * it and follows the system's colour preference. Returns the operation that stops following.
   */
  start(defaultMode: ModePreference = DEFAULT_MODE): () => void {
    let raw: string | null = null;
    try {
      raw = localStorage.getItem(MODE_STORAGE_KEY);
    } catch {
      raw = null;
    }
    this.#stored ??= new PersistedValue<ModePreference>(MODE_STORAGE_KEY, defaultMode, {
      serializer: {
        serialize: (v) => v,
        deserialize: (text) => (isModePreference(text) ? text : 'system')
      }
    });
    const media = typeof matchMedia === 'function' ? matchMedia(LIGHT_QUERY) : null;
    this.#systemPrefersLight = media?.matches ?? false;
    this.setThemeMode(isModePreference(raw) ? raw : defaultMode);

    if (!media) return () => {};
    const onChange = (event: MediaQueryListEvent) => {
      this.#systemPrefersLight = event.matches;
      if (this.#preference === 'system') this.#apply();
    };
    media.addEventListener('change', onChange);
    return () => media.removeEventListener('change', onChange);
  }

  setThemeMode(mode: ModePreference): void {
    this.#preference = mode;
    if (this.#stored) this.#stored.current = mode;
    this.#apply();
  }

  #apply(): void {
    if (typeof document === 'undefined') return;
    const mode = this.effectiveMode;
    const root = document.documentElement;
    const change = () => {
      root.classList.toggle('dark', mode === 'dark');
      root.style.colorScheme = mode;
    };
    this.#applications += 1;
    if (this.#applications === 1) {
      change();
      return;
    }
    // Colours would otherwise animate through every element's transition during the switch.
    const style = document.createElement('style');
    style.textContent = '*,*::before,*::after{-webkit-transition:none!important;transition:none!important}';
    document.head.appendChild(style);
    const nextFrame =
      typeof requestAnimationFrame === 'function'
        ? (fn: () => void) => requestAnimationFrame(() => fn())
        : (fn: () => void) => setTimeout(fn, 16);
    nextFrame(() => {
      change();
      nextFrame(() => style.remove());
    });
  }
}

export const themeMode = new ThemeMode();

export function setThemeMode(mode: ModePreference): void {
  themeMode.setThemeMode(mode);
}
