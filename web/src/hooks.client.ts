import type { HandleClientError } from '@sveltejs/kit';

// Unexpected errors while a route loads go to the console and nowhere else.
export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};
