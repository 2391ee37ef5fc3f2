import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The CMake build writes the site into its own build folder; a plain `npm run build` into web/build.
const outDir = process.env.PV_WEB_OUT_DIR || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({
      pages: outDir,
      assets: outDir,
      fallback: 'index.html',
      precompress: false,
      strict: true
    }),
    paths: { base: '' },
    router: { type: 'pathname' },
    alias: {
      $tests: 'tests'
    }
  }
};

export default config;
