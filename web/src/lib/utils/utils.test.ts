import { describe, expect, test } from 'vitest';
import { cleanConnectErrorMessage } from './connect-error';
import { cn } from './cn';
import { getInitials } from './initials';

describe('cleanConnectErrorMessage', () => {
  test.each([
    ['502 Bad Gateway: relay error: host is offline', 'host is offline'],
    ['  503 Service Unavailable:   Relay Error:  busy  ', 'busy'],
    ['RELAY ERROR: wrong password', 'wrong password'],
    ['404 Not Found: no such device', 'no such device'],
    ['invalid session code', 'invalid session code'],
    // Only a leading status line counts: three digits, a reason phrase of letters and spaces, a colon.
    ['Lost connection to host (tried reconnecting for 15s): 502 Bad Gateway: x', 'Lost connection to host (tried reconnecting for 15s): 502 Bad Gateway: x'],
    ['5021 Too Long: x', '5021 Too Long: x'],
    ['502 Bad-Gateway: x', '502 Bad-Gateway: x'],
    ['502: x', '502: x'],
    // The relay prefix is removed only after the status line, once.
    ['relay error: relay error: twice', 'relay error: twice'],
    ['error: relay error: inner', 'error: relay error: inner'],
    ['', '']
  ])('%j → %j', (input, cleaned) => {
    expect(cleanConnectErrorMessage(input)).toBe(cleaned);
  });
});

describe('getInitials', () => {
  test.each([
    [null, '?'],
    [undefined, '?'],
    ['', '?'],
    ['   ', '?'],
    ['@.', '?'],
    ['ann', 'AN'],
    ['a', 'A'],
    ['Ann Smith', 'AS'],
    ['ann  smith   jones', 'AS'],
    ['ann.smith@example.com', 'AS'],
    ['ann@example.com', 'AE'],
    ['  žofie  šťastná ', 'ŽŠ']
  ])('%j → %j', (name, initials) => {
    expect(getInitials(name)).toBe(initials);
  });
});

describe('cn', () => {
  test('the caller\'s classes come after and win on the same property; empty parts are dropped', () => {
    expect(cn('h-8 px-3 text-sm', false, null, undefined, '', 'h-12')).toBe('px-3 text-sm h-12');
    expect(cn('bg-primary', { 'bg-destructive': true, hidden: false })).toBe('bg-destructive');
  });
});
