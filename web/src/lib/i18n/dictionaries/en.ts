// English: the default language and the fallback of every other one. Namespaces appear in the
// order the pages' owners keep them; each page adds its namespace here and in every other language.

import type { Dictionary } from '../dictionary';

const en = {
  lang: {
    english: 'English',
    czech: 'Czech (Čeština)'
  },
  transfers: {
    n_transfers: '{count, plural, one {# transfer} other {# transfers}}'
  },
  common: {
    cancel: 'Cancel',
    close: 'Close',
    pause: 'Pause',
    resume: 'Resume',
    send: 'Send',
    receive: 'Receive',
    refresh: 'Refresh',
    home: 'Home',
    back: 'Back',
    forward: 'Forward',
    up_one_level: 'Up one level',
    new_folder: 'New folder',
    create: 'Create',
    delete: 'Delete',
    hidden: 'Hidden',
    ok: 'OK',
    confirm: 'Confirm',
    confirm_title: 'Are you sure?',
    error: 'Error',
    idle: 'Idle',
    yes: 'Yes',
    no: 'No',
    loading: 'Loading…',
    empty_folder: 'Empty folder',
    coming_soon: 'Coming soon',
    refreshing: 'Refreshing…',
    search: 'Search…',
    no_match: 'No matches.',
    open: 'Open',
    rename: 'Rename',
    copy: 'Copy',
    cut: 'Cut',
    paste: 'Paste',
    connecting: 'Connecting…',
    reconnecting: 'Reconnecting…',
    connected: 'Connected',
    disconnected: 'Disconnected'
  },
  sessions: {
    connecting_to: 'Connecting to {label}…',
    connect_failed_title: "Couldn't connect",
    connect_failed_to: 'We couldn’t connect to “{label}”.',
    connect_failed_generic: 'We couldn’t establish the connection.'
  },
  anon: {
    title: 'Connect anonymously',
    subtitle: 'Pair with a host using a one-off 9-digit code.',
    id_label: 'ID',
    password_label: 'Password',
    password_placeholder: 'ad-hoc password',
    connect: 'Connect',
    connecting: 'Connecting…',
    back_to_signin: 'Back to sign in',
    anonymous_session: 'Anonymous session',
    disconnect: 'Disconnect'
  },
  devices: {
    badge_updater_stopped: 'Updater stopped',
    badge_updater_stopped_tooltip:
      'The updater service is not running — auto-update is disabled on this host until it is restarted.'
  },
  admin_common: {
    saving: 'Saving…',
    save: 'Save',
    creating: 'Creating…',
    create: 'Create',
    deleting: 'Deleting…',
    delete: 'Delete',
    cancel: 'Cancel',
    name_label: 'Name'
  }
} satisfies Dictionary;

export default en;
