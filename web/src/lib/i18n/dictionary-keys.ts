// Keys that exist in English only: the other languages show the English text for them.
export const ENGLISH_ONLY_KEYS: ReadonlySet<string> = new Set([
  'devices.badge_updater_stopped',
  'devices.badge_updater_stopped_tooltip'
]);
