/** The conductor's origin (scheme, host and port; no trailing slash), fixed at build time. */
export const CONDUCTOR_ORIGIN: string = __CONDUCTOR_ORIGIN__;
