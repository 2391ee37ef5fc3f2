// The conductor client's unauthorized-handler slot: at most one handler, called with the
// conductor's reason when a call that carried the sign-in token is answered 401.

export type UnauthorizedHandler = (reason: string | null) => void;

let unauthorizedHandler: UnauthorizedHandler | null = null;

export function setUnauthorizedHandler(handler: UnauthorizedHandler | null): void {
  unauthorizedHandler = handler;
}

export function getUnauthorizedHandler(): UnauthorizedHandler | null {
  return unauthorizedHandler;
}
