import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

// The conductor origin the front end talks to. The CMake build passes the same value it builds
// into the native side (PV_BUILTIN_CONDUCTOR_URL); the browser tests pass a fixed loopback origin
// that their request interception answers.
const conductorOrigin = (process.env.PV_CONDUCTOR_ORIGIN || 'https://conductor.pellwick.invalid').replace(/\/+$/, '');

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  define: {
    __CONDUCTOR_ORIGIN__: JSON.stringify(conductorOrigin),
    // Builds for the browser tests expose the page-wide stores to them; release builds do not.
    __PV_TEST_HOOKS__: JSON.stringify(process.env.PV_WEB_TEST_HOOKS === '1')
  },
  server: {
    port: 1430,
    strictPort: true
  },
  build: {
    // The web view is a current WebKitGTK; no legacy transforms.
    target: 'es2022',
    reportCompressedSize: false
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['src/**/*.test.ts', 'tests/support/**/*.test.ts'],
          environment: 'node',
          // Svelte's client build for tests of rune-based stores, so their effects run.
          testTransformMode: { web: ['**/*.svelte.test.ts'] }
        },
        resolve: { conditions: ['browser'] }
      },
      {
        extends: true,
        test: {
          name: 'browser',
          include: ['tests/*.test.ts'],
          environment: 'node',
          // A page in a context of its own loads the whole application cold, which may take up to
          // its minute (APP_LOAD_WAIT) with every core busy; the test around it needs longer, or
          // it ends before the wait can tell a slow page from one that never comes up.
          testTimeout: 120_000,
          hookTimeout: 120_000,
          // A page and its browser share a busy machine with the rest of CI: a one-second poll
          // (the default) fails tests that are merely slow.
          expect: { poll: { timeout: 10_000 } }
        }
      }
    ]
  }
});
