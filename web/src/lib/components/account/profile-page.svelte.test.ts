// The profile page's e-mail change and second factor without a page: the steps, what each asks the
// conductor, and what a refusal leaves.

import { beforeEach, describe, expect, test } from 'vitest';
import { EmailChange, SecondFactor } from './profile-page.svelte';

let asked: string[];
let users: unknown[];
let refuse: string | null;

beforeEach(() => {
  asked = [];
  users = [];
  refuse = null;
});

function answer<T>(name: string, value: T) {
  return async (body?: unknown): Promise<T> => {
    asked.push(body === undefined ? name : `${name} ${JSON.stringify(body)}`);
    if (refuse === name) throw new Error(`${name} refused`);
    return value;
  };
}

describe('the e-mail change', () => {
  const make = () =>
    new EmailChange({
      request: answer('request', { new_email: 'new@x.org', token: 'tok' }),
      confirm: answer('confirm', { email: 'new@x.org' }),
      setUser: (u) => void users.push(u)
    });

  test('asked with the password, then confirmed with the token; the fields clear and the account is replaced', async () => {
    const email = make();
    await email.request();
    expect(asked).toEqual([]);
    email.newEmail = ' new@x.org ';
    email.password = 'pw';
    expect(email.ready).toBe(true);
    await email.request();
    expect([email.pending, email.newEmail, email.password]).toEqual([{ new_email: 'new@x.org', token: 'tok' }, '', '']);
    await email.confirm();
    expect(asked).toEqual(['request {"current_password":"pw","new_email":"new@x.org"}', 'confirm {"token":"tok"}']);
    expect([email.pending, email.confirmed, users]).toEqual([null, true, [{ email: 'new@x.org' }]]);
  });

  test('a refused confirmation keeps the change pending with its error; discard drops both', async () => {
    const email = make();
    email.newEmail = 'new@x.org';
    email.password = 'pw';
    await email.request();
    refuse = 'confirm';
    await email.confirm();
    expect([email.pending?.token, email.error, email.busy, users]).toEqual(['tok', 'confirm refused', false, []]);
    email.discard();
    expect([email.pending, email.error]).toEqual([null, null]);
  });

  test('a refused request keeps what was typed', async () => {
    const email = make();
    email.newEmail = 'new@x.org';
    email.password = 'pw';
    refuse = 'request';
    await email.request();
    expect([email.pending, email.error, email.newEmail, email.password]).toEqual([null, 'request refused', 'new@x.org', 'pw']);
  });
});

describe('the second factor', () => {
  const make = () =>
    new SecondFactor({
      enrolInit: answer('init', { qr_png_base64: 'QR', secret_base32: 'SECRET' }),
      enrolVerify: answer('verify', { totp: true }),
      disable: answer('disable', { totp: false }),
      setUser: (u) => void users.push(u)
    });

  test('enrolment shows the secret and is confirmed with a six-digit code', async () => {
    const totp = make();
    await totp.startEnrolment();
    expect(totp.enrolment).toEqual({ qr_png_base64: 'QR', secret_base32: 'SECRET' });
    totp.enrolCode = '12345';
    await totp.confirmEnrolment();
    expect(asked).toEqual(['init']);
    totp.enrolCode = '123456';
    await totp.confirmEnrolment();
    expect(asked).toEqual(['init', 'verify {"secret_base32":"SECRET","code":"123456"}']);
    expect([totp.enrolment, totp.enrolCode, users]).toEqual([null, '', [{ totp: true }]]);
  });

  test('a wrong code leaves the enrolment open with the error; cancel closes it', async () => {
    const totp = make();
    await totp.startEnrolment();
    totp.enrolCode = '000000';
    refuse = 'verify';
    await totp.confirmEnrolment();
    expect([totp.enrolment?.secret_base32, totp.error, totp.busy]).toEqual(['SECRET', 'verify refused', false]);
    totp.cancelEnrolment();
    expect([totp.enrolment, totp.enrolCode, totp.error]).toEqual([null, '', null]);
  });

  test('removal needs the password and a code; done, the form closes', async () => {
    const totp = make();
    totp.removing = true;
    totp.removeCode = '123456';
    expect(totp.removalReady).toBe(false);
    await totp.remove();
    totp.removePassword = 'pw';
    await totp.remove();
    expect(asked).toEqual(['disable {"current_password":"pw","code":"123456"}']);
    expect([totp.removing, totp.removePassword, totp.removeCode, users]).toEqual([false, '', '', [{ totp: false }]]);
  });
});
