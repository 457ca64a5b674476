#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# uacme-renew's reading of uacme's options and statuses, with stand-ins for
# uacme and karnovelt-deploy first on PATH: each records its arguments, and
# exits with the status the case gives it.
# Usage: uacme_renew_test.sh UACME_RENEW
set -uo pipefail
script=$1
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/work"
for stand_in in uacme karnovelt-deploy; do
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\nexit "${%s:-0}"\n' \
    "$scratch/$stand_in.args" "$(tr a-z- A-Z_ <<<"${stand_in}_status")" >"$scratch/bin/$stand_in"
  chmod 0755 "$scratch/bin/$stand_in"
done
export PATH=$scratch/bin:$PATH

# run_script UACME_STATUS DEPLOY_STATUS ARG...: uacme-renew in the work
# directory with the stand-ins' statuses; $got the status, $uacme_args and
# $deploy_args what each stand-in was given (one line per argument; none
# when it did not run).
run_script() {
  rm -f "$scratch/uacme.args" "$scratch/karnovelt-deploy.args"
  (cd "$scratch/work" && UACME_STATUS=$1 KARNOVELT_DEPLOY_STATUS=$2 sh "$script" "${@:3}") \
    >"$scratch/out" 2>&1
  got=$?
  uacme_args=$(cat "$scratch/uacme.args" 2>/dev/null)
  deploy_args=$(cat "$scratch/karnovelt-deploy.args" 2>/dev/null)
}
lines() { printf '%s\n' "$@"; }

# Where each spelling of uacme's options puts the configuration directory:
# the options, and the directory the key and chain are taken from.
confdirs=(
  "|/etc/ssl/uacme"
  "-c /srv/a|/srv/a"
  "-c/srv/a|/srv/a"
  "--confdir /srv/a|/srv/a"
  "--confdir=/srv/a|/srv/a"
  "--conf /srv/a|/srv/a"
  "--c=/srv/a|/srv/a"
  "-yc /srv/a|/srv/a"
  "-vvc/srv/a|/srv/a"
  "-v -t RSA -c /srv/a -y|/srv/a"
  "-c /srv/a -c /srv/b|/srv/b"
  "-c relative|$scratch/work/relative"
  "-h /hooks/-c /srv/a|/etc/ssl/uacme"
  "-h -c|/etc/ssl/uacme"
  "-a https://acme.test/-c|/etc/ssl/uacme"
  "--hook=/srv/hook -c /srv/a|/srv/a"
  "--hook -c|/etc/ssl/uacme"
  "--type -c|/etc/ssl/uacme"
  "-t-c|/etc/ssl/uacme"
  "-bits|/etc/ssl/uacme"
  "-- -c /srv/a|/etc/ssl/uacme"
)
for case in "${confdirs[@]}"; do
  IFS='|' read -r options confdir <<<"$case"
  # shellcheck disable=SC2086 # the case's words
  run_script 0 0 www.example.test $options
  # shellcheck disable=SC2086
  expected_uacme=$(lines $options issue www.example.test)
  expected_deploy=$(lines --name www.example.test --key "$confdir/private/www.example.test/key.pem" \
    --cert "$confdir/www.example.test/cert.pem" --client uacme)
  if [ "$got" != 0 ] || [ "$uacme_args" != "$expected_uacme" ] || [ "$deploy_args" != "$expected_deploy" ]; then
    fail "options '$options': status $got, uacme got '$uacme_args', karnovelt-deploy got '$deploy_args'"
  fi
done

# uacme's status decides: 0 deploys and passes on karnovelt-deploy's status,
# 1 (still current) deploys nothing and is success, any other is passed on.
statuses=(
  "0 0 0 deployed"
  "0 1 1 deployed"
  "0 3 3 deployed"
  "1 0 0 not"
  "1 3 0 not"
  "2 0 2 not"
  "7 0 7 not"
)
for case in "${statuses[@]}"; do
  read -r uacme_status deploy_status expected deployed <<<"$case"
  run_script "$uacme_status" "$deploy_status" www.example.test -c /srv/a
  ran=not
  [ -n "$deploy_args" ] && ran=deployed
  if [ "$got" != "$expected" ] || [ "$ran" != "$deployed" ] || [ -s "$scratch/out" ]; then
    fail "uacme $uacme_status, karnovelt-deploy $deploy_status: status $got, $ran, said '$(cat "$scratch/out")'"
  fi
done

# Without a name, or with an empty one: a usage line, status 2, nothing run.
for args in "" "''" "'' -c /srv/a"; do
  eval "run_script 0 0 $args"
  if [ "$got" != 2 ] || [ -n "$uacme_args$deploy_args" ] ||
    [ "$(cat "$scratch/out")" != "usage: uacme-renew NAME [UACME_OPTION...]" ]; then
    fail "arguments '$args': status $got, uacme '$uacme_args', said '$(cat "$scratch/out")'"
  fi
done
exit $status
