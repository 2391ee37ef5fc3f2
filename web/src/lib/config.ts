/** The conductor's origin (scheme, host and port; no trailing slash), fixed at build time. */
export const CONDUCTOR_ORIGIN: string = __CONDUCTOR_ORIGIN__;

/** The service's terms and privacy pages, linked from the sign-in page. */
export const LEGAL_LINKS = {
  termsUrl: 'https://pellwick.invalid/legal/terms',
  privacyUrl: 'https://pellwick.invalid/legal/privacy'
} as const;
