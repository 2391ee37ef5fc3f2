// The handler the root layout registers for 401 answers: forget the sign-in once, however many
// calls fail together, and open the sign-in page with the conductor's reason.

import { goto } from '$app/navigation';
import { authStore } from '$lib/stores/auth.svelte';

let running = false;

export async function forcedSignOut(reason: string | null): Promise<void> {
  if (running || window.location.pathname.startsWith('/app/auth')) return;
  running = true;
  try {
    await authStore.invalidate();
    const query = reason ? `?reason=${encodeURIComponent(reason)}` : '';
    await goto(`/app/auth${query}`);
  } finally {
    running = false;
  }
}
