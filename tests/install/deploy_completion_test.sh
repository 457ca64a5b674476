#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Drives karnovelt-deploy's bash completion as bash's programmable completion
# would: its forms against the program's usage text, the pairs of the
# explicit form, --check's options and names, dehydrated's arguments, and the
# names taken from a configuration directory of the test's own.
# Usage: deploy_completion_test.sh COMPLETION PROGRAM
set -uo pipefail
completion=$1 program=$2
completion_function=_karnovelt_deploy completion_command=karnovelt-deploy
# shellcheck source-path=SCRIPTDIR source=completion_lib.sh
. "$(dirname "$0")/completion_lib.sh"
# shellcheck source=/dev/null
. "$completion"
[ "$(complete -p karnovelt-deploy 2>&1)" = "complete -F _karnovelt_deploy karnovelt-deploy" ] ||
  fail "the completion is not registered for karnovelt-deploy"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" && touch a.pem a.key b.pem && mkdir sub && touch sub/c.pem
# www and mail have a configuration each, mail a drop-in too; api has only
# drop-ins. Hidden files and other names are no configurations.
confdir=$scratch/config
mkdir -p "$confdir/mail.d" "$confdir/api.d"
touch "$confdir/www.conf" "$confdir/mail.conf" "$confdir/mail.d/backup.conf" "$confdir/api.d/a.conf" \
  "$confdir/.old.conf" "$confdir/mail.d/.swap.conf" "$confdir/notes.txt" "$confdir/mail.d/readme"
export KARNOVELT_DEPLOY_CONFIG_DIR=$confdir
names=(api mail www)
checked=(api api.d/a mail mail.d/backup www)

# Every option of the usage text is offered, where a form begins or after
# --check or --fingerprints.
first_words=(--test --name --key --cert --client --certbot --lego --dehydrated --check
  --fingerprints --help)
expect "karnovelt-deploy " "${first_words[@]}"
somewhere=$(offered "karnovelt-deploy "; offered "karnovelt-deploy --check "
  offered "karnovelt-deploy --fingerprints ")
while read -r word; do
  grep -q -x -e "$word" <<<"$somewhere" || fail "the usage's $word is not offered"
done < <("$program" --help | grep -o -E -- '--[a-z-]+' | sort -u)
expect "karnovelt-deploy --c" --cert --certbot --check --client
expect "karnovelt-deploy --test " --name --key --cert --client --certbot --lego --dehydrated
for line in "--certbot" "--test --lego" "--help" "--test --check" "--test --fingerprints --key" \
  "--test --test" "--bogus"; do
  expect "karnovelt-deploy $line "
done

# The explicit form: pairs in any order, each option once; values by option.
expect "karnovelt-deploy --name " "${names[@]}"
expect "karnovelt-deploy --test --key a.key --name w" www
expect "karnovelt-deploy --name www " --key --cert --client
expect "karnovelt-deploy --test --name www --key a.key " --cert --client
expect "karnovelt-deploy --cert b.pem --name --key " --key --client
expect "karnovelt-deploy --name www --key a" a.key a.pem
expect "karnovelt-deploy --name www --cert sub/" sub/c.pem
expect "karnovelt-deploy --client " certbot lego dehydrated uacme
expect "karnovelt-deploy --name www --client u" uacme
expect "karnovelt-deploy --name www --key k --cert c --client lego "
expect "karnovelt-deploy --name www --name "
expect "karnovelt-deploy --nam www --key "
expect "karnovelt-deploy --name www --check "

# --check: its options, each once and before the first name, then every
# configuration and drop-in, each once.
expect "karnovelt-deploy --check " --json --metrics "${checked[@]}"
expect "karnovelt-deploy --check --json " --metrics "${checked[@]}"
expect "karnovelt-deploy --check --metrics a" a.key a.pem
expect "karnovelt-deploy --check --metrics /m.prom " --json "${checked[@]}"
expect "karnovelt-deploy --check --json --metrics /m.prom " "${checked[@]}"
expect "karnovelt-deploy --check mail" mail mail.d/backup
expect "karnovelt-deploy --check www " api api.d/a mail mail.d/backup
expect "karnovelt-deploy --check --json --json "
expect "karnovelt-deploy --check --metrics /m.prom --metrics "
expect "karnovelt-deploy --check www --json "

# dehydrated's hook: deploy_cert, its domain, four files and the timestamp.
expect "karnovelt-deploy --dehydrated " deploy_cert
expect "karnovelt-deploy --test --dehydrated deploy_cert " "${names[@]}"
for files in "" "x " "x x " "x x x "; do
  expect "karnovelt-deploy --dehydrated deploy_cert www ${files}a" a.key a.pem
done
expect "karnovelt-deploy --dehydrated deploy_cert www k c f ch "
expect "karnovelt-deploy --dehydrated startup_hook "

# --fingerprints takes a key and a chain, and the key's passphrase file.
expect "karnovelt-deploy --fingerprints " --key --cert --input-password-file
expect "karnovelt-deploy --fingerprints --cert c " --key --input-password-file
expect "karnovelt-deploy --fingerprints --key a" a.key a.pem
expect "karnovelt-deploy --fingerprints --input-password-file a" a.key a.pem
expect "karnovelt-deploy --fingerprints --key k --cert c " --input-password-file
expect "karnovelt-deploy --fingerprints --input-password-file p --key k --cert c "
expect "karnovelt-deploy --fingerprints --name "

# Without a configuration directory there are no names.
KARNOVELT_DEPLOY_CONFIG_DIR=$scratch/none
expect "karnovelt-deploy --name "
expect "karnovelt-deploy --check " --json --metrics
exit $status
