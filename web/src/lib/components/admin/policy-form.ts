// The host policies page's editable copy of a policy: its fields in the order they are sent, the
// value each control shows while the record lacks one, when a fetched policy replaces the form, and
// the bounds a number must keep before the form may be saved.

export type CodeModeAccess = 'anonymous' | 'member_required' | 'disabled';
export const CODE_MODES: readonly CodeModeAccess[] = ['anonymous', 'member_required', 'disabled'];

export interface PolicyForm {
  name: string;
  description: string | null;
  password_min_length: number | null;
  password_require_complexity: boolean | null;
  ad_hoc_password_rotation_seconds: number | null;
  remove_remote_wallpaper: boolean | null;
  show_remote_cursor: boolean | null;
  idle_disconnect_seconds: number | null;
  allow_clipboard: boolean | null;
  allow_file_transfer: boolean | null;
  restrict_file_transfer_to_home: boolean | null;
  allow_input_blocking: boolean | null;
  allow_audio: boolean | null;
  allow_blackout: boolean | null;
  code_mode_access: string | null;
  rotate_code_on_disconnect: boolean | null;
  rotate_password_on_disconnect: boolean | null;
  lock_host_on_disconnect: boolean | null;
  blackout_window_classes: string | null;
  blackout_title_patterns: string | null;
  is_default: boolean | null;
}

export type SwitchField = {
  [K in keyof PolicyForm]: PolicyForm[K] extends boolean | null ? K : never;
}[keyof PolicyForm];
export type NumberField = 'password_min_length' | 'ad_hoc_password_rotation_seconds' | 'idle_disconnect_seconds';

/** What a control shows while its field is missing; the form keeps the missing value until edited. */
export const FALLBACKS = {
  description: '',
  password_min_length: 8,
  password_require_complexity: false,
  ad_hoc_password_rotation_seconds: 0,
  remove_remote_wallpaper: false,
  show_remote_cursor: true,
  idle_disconnect_seconds: 0,
  allow_clipboard: true,
  allow_file_transfer: true,
  restrict_file_transfer_to_home: true,
  allow_input_blocking: true,
  allow_audio: true,
  allow_blackout: true,
  code_mode_access: 'anonymous',
  rotate_code_on_disconnect: false,
  rotate_password_on_disconnect: false,
  lock_host_on_disconnect: false,
  blackout_window_classes: '',
  blackout_title_patterns: '',
  is_default: false
} as const;

export const FIELD_ORDER: readonly (keyof PolicyForm)[] = [
  'name',
  'description',
  'password_min_length',
  'password_require_complexity',
  'ad_hoc_password_rotation_seconds',
  'remove_remote_wallpaper',
  'show_remote_cursor',
  'idle_disconnect_seconds',
  'allow_clipboard',
  'allow_file_transfer',
  'restrict_file_transfer_to_home',
  'allow_input_blocking',
  'allow_audio',
  'allow_blackout',
  'code_mode_access',
  'rotate_code_on_disconnect',
  'rotate_password_on_disconnect',
  'lock_host_on_disconnect',
  'blackout_window_classes',
  'blackout_title_patterns',
  'is_default'
];

type Rec = Record<string, unknown>;

const bool = (v: unknown): boolean | null => (typeof v === 'boolean' ? v : null);
const int = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export function formOf(policy: Rec): PolicyForm {
  return {
    name: str(policy.name) ?? '',
    description: str(policy.description),
    password_min_length: int(policy.password_min_length),
    password_require_complexity: bool(policy.password_require_complexity),
    ad_hoc_password_rotation_seconds: int(policy.ad_hoc_password_rotation_seconds),
    remove_remote_wallpaper: bool(policy.remove_remote_wallpaper),
    show_remote_cursor: bool(policy.show_remote_cursor),
    idle_disconnect_seconds: int(policy.idle_disconnect_seconds),
    allow_clipboard: bool(policy.allow_clipboard),
    allow_file_transfer: bool(policy.allow_file_transfer),
    restrict_file_transfer_to_home: bool(policy.restrict_file_transfer_to_home),
    allow_input_blocking: bool(policy.allow_input_blocking),
    allow_audio: bool(policy.allow_audio),
    allow_blackout: bool(policy.allow_blackout),
    code_mode_access: str(policy.code_mode_access),
    rotate_code_on_disconnect: bool(policy.rotate_code_on_disconnect),
    rotate_password_on_disconnect: bool(policy.rotate_password_on_disconnect),
    lock_host_on_disconnect: bool(policy.lock_host_on_disconnect),
    blackout_window_classes: str(policy.blackout_window_classes),
    blackout_title_patterns: str(policy.blackout_title_patterns),
    is_default: bool(policy.is_default)
  };
}

/** The body of a save: all 21 fields, in order. */
export function bodyOf(form: PolicyForm): Rec {
  const body: Rec = {};
  for (const key of FIELD_ORDER) body[key] = form[key];
  return body;
}

/** Changes here make a fetched policy replace the form (and any unsaved edits of it). */
export function policySignature(policy: Rec): string {
  const updated = typeof policy.updated_at === 'string' ? policy.updated_at : '';
  return [String(policy.id ?? ''), updated, String(policy.name ?? ''), String(policy.is_default ?? '')].join('|');
}

export function filterPolicies<T extends Rec>(list: readonly T[], search: string): T[] {
  const q = search.trim().toLowerCase();
  if (q === '') return [...list];
  return list.filter((p) => String(p.name ?? '').toLowerCase().includes(q));
}

/** A number input's text as the form stores it: an empty input is 0. */
export function numberOfInput(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : Number(trimmed);
}

export const NUMBER_BOUNDS: Record<NumberField, { min: number; max?: number }> = {
  password_min_length: { min: 4, max: 32 },
  ad_hoc_password_rotation_seconds: { min: 0 },
  idle_disconnect_seconds: { min: 0 }
};

/** A number the conductor can take: a whole number within the field's bounds, or still missing. */
export function numberInBounds(field: NumberField, value: number | null): boolean {
  if (value === null) return true;
  const { min, max } = NUMBER_BOUNDS[field];
  return Number.isInteger(value) && value >= min && (max === undefined || value <= max);
}

/** The number fields that hold values the form must not send. */
export function invalidNumbers(form: PolicyForm): NumberField[] {
  return (Object.keys(NUMBER_BOUNDS) as NumberField[]).filter((f) => !numberInBounds(f, form[f]));
}

/** The help text key of a code-mode value: anything unknown reads as the anonymous mode. */
export function codeModeHelpKey(value: string | null): string {
  if (value === 'disabled') return 'policies.code_mode_disabled_help';
  if (value === 'member_required') return 'policies.code_mode_member_required_help';
  return 'policies.code_mode_anonymous_help';
}
