#!/usr/bin/env bash
# The pv-wire command-line contract: outputs, exit codes and the three reading modes.
set -u
wire=$1
failures=0

check() {  # check <expected exit> <expected stdout> <input> <args...>
  local want_rc=$1 want_out=$2 input=$3
  shift 3
  local out rc
  out=$(printf '%s' "$input" | "$wire" "$@" 2>/dev/null)
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ]; then
    echo "FAIL: pv-wire $* <<< '$input'"
    echo "  want ($want_rc): $want_out"
    echo "  got  ($rc): $out"
    failures=$((failures + 1))
  fi
}

check 0 'OK [49,50,51,52,53,54,55,56,57]' '[49,50,51,52,53,54,55,56,57]' decode SessionCode
check 0 'OK [49,50,51,52,53,54,55,56,57]' ' [49,50,51,52,53,54,55,56,57] ' decode SessionCode --buffered
check 1 'ERR invalid length 8, expected an array of length 9' '[1,2,3,4,5,6,7,8]' decode SessionCode
check 0 'OK {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b","email_verified":true,"is_admin":false,"default_org_id":null}' \
  '{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b","email_verified":true}' decode UserView
# a frame refuses a repeated member; a command argument's value tree has already collapsed it
check 1 'ERR duplicate field `email`' \
  '{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"x","email":"a@b","email_verified":true}' decode UserView
check 0 'OK {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b","email_verified":true,"is_admin":false,"default_org_id":null}' \
  '{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"x","email":"a@b","email_verified":true}' decode UserView --value
check 1 'ERR trailing characters at line 1 column 5' '[1] x' decode SessionCode
check 2 '' '' decode NoSuchType
check 2 '' '' decode SessionCode --bogus
check 2 '' ''

# the settings file record: unknown members skipped, an absent token left out, the short array form
check 0 'OK {"conductor_url":"https://c","auth_token":"t","user_email":null}' \
  '{"auth_token":"t","conductor_url":"https://c","other":{"x":[1]}}' decode Persisted
check 0 'OK {"conductor_url":"u","user_email":null}' '["u"]' decode Persisted
check 1 'ERR invalid length 4, expected 3 elements in sequence' '["u",null,null,"x"]' decode Persisted
check 1 'ERR duplicate field `user_email`' '{"user_email":"a","user_email":"b"}' decode Persisted
check 1 'ERR invalid type: null, expected struct Persisted' 'null' decode Persisted
grep -qx Persisted <<<"$("$wire" types)" || { echo "FAIL: types lacks Persisted"; failures=$((failures + 1)); }

types=$("$wire" types)
for t in SessionCode UserView; do
  grep -qx "$t" <<<"$types" || { echo "FAIL: types lacks $t"; failures=$((failures + 1)); }
done

[ "$failures" -eq 0 ] && echo "pv-wire contract: all checks passed"
exit $((failures > 0))
