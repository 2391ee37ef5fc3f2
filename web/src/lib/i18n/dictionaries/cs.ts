// Czech. Same namespaces and keys as English, except the keys listed in ENGLISH_ONLY_KEYS
// (dictionary-keys.ts), which show their English text.

import type { Dictionary } from '../dictionary';

const cs = {
  lang: {
    english: 'Angličtina',
    czech: 'Čeština'
  },
  transfers: {
    n_transfers: '{count, plural, one {# přenos} few {# přenosy} other {# přenosů}}'
  },
  common: {
    cancel: 'Zrušit',
    close: 'Zavřít',
    pause: 'Pozastavit',
    resume: 'Pokračovat',
    send: 'Odeslat',
    receive: 'Přijmout',
    refresh: 'Obnovit',
    home: 'Domů',
    back: 'Zpět',
    forward: 'Vpřed',
    up_one_level: 'O úroveň výš',
    new_folder: 'Nová složka',
    create: 'Vytvořit',
    delete: 'Smazat',
    hidden: 'Skryté',
    ok: 'OK',
    confirm: 'Potvrdit',
    confirm_title: 'Opravdu?',
    error: 'Chyba',
    idle: 'Nečinné',
    yes: 'Ano',
    no: 'Ne',
    loading: 'Načítání…',
    empty_folder: 'Prázdná složka',
    coming_soon: 'Již brzy',
    refreshing: 'Obnovování…',
    search: 'Hledat…',
    no_match: 'Žádné shody.',
    open: 'Otevřít',
    rename: 'Přejmenovat',
    copy: 'Kopírovat',
    cut: 'Vyjmout',
    paste: 'Vložit',
    connecting: 'Připojování…',
    reconnecting: 'Obnovuji připojení…',
    connected: 'Připojeno',
    disconnected: 'Odpojeno'
  },
  sessions: {
    connecting_to: 'Připojování k {label}…',
    connect_failed_title: 'Připojení se nezdařilo',
    connect_failed_to: 'K „{label}“ se nepodařilo připojit.',
    connect_failed_generic: 'Spojení se nepodařilo navázat.'
  },
  anon: {
    title: 'Připojit se anonymně',
    subtitle: 'Spárujte se s hostitelem pomocí jednorázového devítimístného kódu.',
    id_label: 'ID',
    password_label: 'Heslo',
    password_placeholder: 'jednorázové heslo',
    connect: 'Připojit',
    connecting: 'Připojování…',
    back_to_signin: 'Zpět na přihlášení',
    anonymous_session: 'Anonymní relace',
    disconnect: 'Odpojit'
  },
  devices: {},
  admin_common: {
    saving: 'Ukládání…',
    save: 'Uložit',
    creating: 'Vytváření…',
    create: 'Vytvořit',
    deleting: 'Odstraňování…',
    delete: 'Odstranit',
    cancel: 'Zrušit',
    name_label: 'Název'
  }
} satisfies Dictionary;

export default cs;
