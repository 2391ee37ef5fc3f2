// Class lists of the shared components' variants, kept apart from the markup so links and menu
// triggers can look like buttons too.

import { cn } from '$lib/utils/cn';

export type ButtonVariant = 'default' | 'secondary' | 'outline' | 'ghost' | 'destructive' | 'link';
export type ButtonSize = 'sm' | 'default' | 'lg' | 'icon';

const buttonBase =
  'inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium ' +
  'transition-[color,background-color,border-color,box-shadow] duration-150 ease-[cubic-bezier(.4,0,.2,1)] ' +
  'disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-4 [&_svg]:shrink-0 ' +
  'focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring';

const buttonVariantClasses: Record<ButtonVariant, string> = {
  default: 'bg-primary text-primary-foreground shadow-sm hover:bg-primary/90',
  secondary: 'bg-secondary text-secondary-foreground hover:bg-accent',
  outline: 'border border-border bg-transparent hover:bg-accent',
  ghost: 'bg-transparent text-foreground hover:bg-accent',
  destructive: 'bg-destructive text-destructive-foreground hover:bg-destructive/90',
  link: 'bg-transparent text-primary hover:underline'
};

const buttonSizeClasses: Record<ButtonSize, string> = {
  sm: 'h-7 px-2.5 text-xs',
  default: 'h-8 px-3 text-sm',
  lg: 'h-10 px-4 text-base',
  icon: 'size-8 p-0 text-sm'
};

export function buttonClasses(variant: ButtonVariant = 'default', size: ButtonSize = 'default', extra?: string): string {
  return cn(buttonBase, buttonVariantClasses[variant], buttonSizeClasses[size], extra);
}

export type BadgeVariant = 'default' | 'outline' | 'primary' | 'success' | 'warning' | 'destructive';

const badgeVariantClasses: Record<BadgeVariant, string> = {
  default: 'bg-muted text-muted-foreground',
  outline: 'border border-border bg-transparent text-muted-foreground',
  primary: 'bg-primary/15 text-primary',
  success: 'bg-success/15 text-success',
  warning: 'bg-warning/15 text-warning',
  destructive: 'bg-destructive/15 text-destructive'
};

export function badgeClasses(variant: BadgeVariant = 'default', extra?: string): string {
  return cn(
    'inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 text-2xs font-medium uppercase tracking-wider',
    badgeVariantClasses[variant],
    extra
  );
}

export interface StatusDotState {
  online?: boolean;
  busy?: boolean;
  error?: boolean;
}

export type StatusDotTone = 'error' | 'busy' | 'online' | 'none';

/** The first matching condition decides: error, then busy, then online. */
export function statusDotTone({ online = false, busy = false, error = false }: StatusDotState): StatusDotTone {
  if (error) return 'error';
  if (busy) return 'busy';
  if (online) return 'online';
  return 'none';
}

export const statusDotClasses: Record<StatusDotTone, string> = {
  error: 'bg-destructive ring-2 ring-destructive/20 ring-offset-1 ring-offset-background',
  busy: 'bg-[oklch(76.9%_0.188_70.08)] ring-2 ring-[oklch(76.9%_0.188_70.08)]/20 ring-offset-1 ring-offset-background',
  online: 'bg-success ring-2 ring-success/20 ring-offset-1 ring-offset-background',
  none: 'bg-muted-foreground/40'
};
