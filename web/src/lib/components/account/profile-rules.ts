// The profile page's rules: the picture limit, when a form counts as changed or valid, and how an
// account deletion refused for sole ownership is read.

export const AVATAR_MAX_BYTES = 262_144;
export const MIN_PASSWORD_LENGTH = 10;
export const TOTP_CODE_LENGTH = 6;

/** The size in KB to report when a picture is over the limit; null when it may be taken. */
export function oversizedAvatarKb(size: number): number | null {
  return size > AVATAR_MAX_BYTES ? Math.round(size / 1024) : null;
}

export interface ProfileUser {
  email?: string | null;
  display_name?: string | null;
  phone?: string | null;
  avatar_url?: string | null;
}

export interface GeneralForm {
  name: string;
  phone: string;
  /** A data: URL, the record's URL, or null for no picture. */
  avatar: string | null;
}

export function generalFormOf(user: ProfileUser | null): GeneralForm {
  return { name: user?.display_name ?? '', phone: user?.phone ?? '', avatar: user?.avatar_url ?? null };
}

export function generalChanged(form: GeneralForm, user: ProfileUser | null): boolean {
  const kept = generalFormOf(user);
  return form.name.trim() !== kept.name || form.phone.trim() !== kept.phone || form.avatar !== kept.avatar;
}

export function passwordFormValid(current: string, next: string, confirmation: string): boolean {
  return current !== '' && next.length >= MIN_PASSWORD_LENGTH && confirmation === next;
}

export function totpCodeComplete(code: string): boolean {
  return code.length === TOTP_CODE_LENGTH;
}

export function deletionConfirmed(user: ProfileUser | null, password: string, typedEmail: string): boolean {
  if (!user?.email || password === '') return false;
  return typedEmail.trim().toLowerCase() === user.email.toLowerCase();
}

export const SOLE_OWNER_PREFIX = 'SOLE_OWNER:';

/**
 * A deletion refusal for sole ownership: the organisations named in its JSON (`sole_owner_of`), or
 * an empty list when they cannot be read. Null for any other refusal.
 */
export function soleOwnerOrgs(message: string): string[] | null {
  if (!message.startsWith(SOLE_OWNER_PREFIX)) return null;
  try {
    const parsed: unknown = JSON.parse(message.slice(SOLE_OWNER_PREFIX.length));
    const list = parsed !== null && typeof parsed === 'object' ? (parsed as { sole_owner_of?: unknown }).sole_owner_of : null;
    return Array.isArray(list) ? list.map((v) => String(v)) : [];
  } catch {
    return [];
  }
}
