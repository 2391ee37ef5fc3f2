// A connection error as the connect-error dialog shows it: the native text without the transport's
// prefixes that mean nothing to the user.

// A leading status line: a three-digit status, its reason phrase and a colon ("502 Bad Gateway: ").
const STATUS_LINE = /^\s*\d{3}\s+[A-Za-z ]+:\s*/;
// The relay's own prefix, in any letter case, with the white space around it.
const RELAY_PREFIX = /^\s*relay error:\s*/i;

export function cleanConnectErrorMessage(message: string): string {
  return message.replace(STATUS_LINE, '').replace(RELAY_PREFIX, '').trim();
}
