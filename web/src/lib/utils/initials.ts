/**
 * The initials shown in an avatar: "?" for no name; one part gives its first two characters; two
 * or more give the first character of each of the first two. Parts are split at white space, "@"
 * and ".", so an e-mail address gives the initials of its words.
 */
export function getInitials(name: string | null | undefined): string {
  const parts = (name ?? '')
    .trim()
    .split(/[\s@.]+/)
    .filter((p) => p.length > 0);
  const [first, second] = parts;
  if (first === undefined) return '?';
  if (second === undefined) return Array.from(first).slice(0, 2).join('').toUpperCase();
  return (Array.from(first)[0]! + Array.from(second)[0]!).toUpperCase();
}
