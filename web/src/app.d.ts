// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
  /** The conductor origin, fixed when the front end is built (no trailing slash). */
  const __CONDUCTOR_ORIGIN__: string;
  /** True in builds made for the browser tests. */
  const __PV_TEST_HOOKS__: boolean;

  namespace App {
    // interface Error {}
    // interface Locals {}
    // interface PageData {}
    // interface PageState {}
    // interface Platform {}
  }
}

export {};
