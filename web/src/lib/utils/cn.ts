import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

/**
 * Joins class parts: the component's own first, the caller's after. Empty and false parts are
 * dropped; when two classes set the same property the later one wins, so callers can override.
 */
export function cn(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
