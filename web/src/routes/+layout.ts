// Everything renders in the web view: no server rendering, no prerendered pages beyond the
// fallback page that boots the router.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';
