import { error } from '@sveltejs/kit';

// The shared components on one page, for the browser tests; absent from release builds.
export function load() {
  if (!__PV_TEST_HOOKS__) error(404, 'Not Found');
}
