import js from '@eslint/js';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import ts from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

export default ts.config(
  {
    ignores: ['placeholder/', 'build/', 'build-test/', 'bench-results/', '.svelte-kit/', 'node_modules/', 'test-results/']
  },
  js.configs.recommended,
  ...ts.configs.recommended,
  ...svelte.configs.recommended,
  {
    languageOptions: {
      globals: { ...globals.browser, ...globals.node, __CONDUCTOR_ORIGIN__: 'readonly', __PV_TEST_HOOKS__: 'readonly' }
    }
  },
  {
    files: ['**/*.svelte', '**/*.svelte.ts', '**/*.svelte.js'],
    languageOptions: {
      parserOptions: {
        projectService: true,
        extraFileExtensions: ['.svelte'],
        parser: ts.parser,
        svelteConfig
      }
    }
  },
  {
    rules: {
      // Nothing from the conductor, a host or the dictionaries is ever rendered as HTML.
      'svelte/no-at-html-tags': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      // The route tree uses plain paths; the base path is empty by design.
      'svelte/no-navigation-without-resolve': 'off'
    }
  },
  {
    // One road to the core: its commands through the typed functions of src/lib/native, whose names
    // and keys are checked against the core's description; the shell's modules through src/lib/shell.
    files: ['src/**/*.ts', 'src/**/*.svelte'],
    ignores: ['src/lib/native/**', 'src/lib/shell/**', '**/*.test.ts'],
    rules: {
      'no-restricted-syntax': [
        'error',
        {
          selector: "CallExpression[callee.name='invoke'], CallExpression[callee.property.name='invoke']",
          message: 'Call the core through the typed commands in $lib/native/commands.'
        }
      ]
    }
  }
);
