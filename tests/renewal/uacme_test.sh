#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# uacme-renew with the real uacme: issuing and renewing through pebble on
# loopback, and deploying with karnovelt-deploy, both as `cmake --install`
# puts them under a scratch prefix.
# uacme trusts the system's CA store alone (its libcurl has no other): it
# runs in a mount namespace of its own where /etc/ssl/certs holds pebble's
# certificate, which changes nothing outside it.
# Usage: uacme_test.sh CMAKE BUILD_DIR KEYSET_CHECK LIBCL
set -uo pipefail
cmake=$1 build=$2 keyset_check=$3 libcl=$4
# shellcheck source-path=SCRIPTDIR source=harness.sh
. "$(dirname "$0")/harness.sh"
require uacme unshare mount

renew_script=$prefix/share/doc/karnovelt/examples/uacme-renew
[ -x "$renew_script" ] || fatal "no uacme-renew at $renew_script"
start_pebble
mkdir "$scratch/trust"
cp "$pebble_tls" "$scratch/trust/ca-certificates.crt"
ln -s ca-certificates.crt "$scratch/trust/$(openssl x509 -hash -noout -in "$pebble_tls").0"
# trusting_pebble COMMAND...: COMMAND where the system's CA store is pebble's.
trusting_pebble() {
  # shellcheck disable=SC2016 # expanded by the namespace's shell
  timeout 120 unshare --mount --propagation private sh -c 'mount --bind "$1" /etc/ssl/certs && shift && exec "$@"' \
    sh "$scratch/trust" "$@"
}
trusting_pebble true || fatal "cannot run a command in a mount namespace of its own"

# pebble takes every challenge as valid: the challenge hook accepts each.
printf '#!/bin/sh\nexit 0\n' >"$scratch/challenge-hook"
chmod 0755 "$scratch/challenge-hook"
confdir=$scratch/uacme
options=(--confdir "$confdir" --acme-url "$acme_url" --hook "$scratch/challenge-hook")
client trusting_pebble uacme "${options[@]}" --yes new
[ "$client_status" = 0 ] || fatal "uacme new failed:$(client_output)"
uacme_renew() { client trusting_pebble "$renew_script" "$1" "${options[@]}" "${@:2}"; }
issue_rsa() { uacme_renew "$1" --type RSA; }
# uacme's default key is RSA: the ECDSA key is asked for.
issue_default() { uacme_renew "$1" --type EC; }
renew_forced() { uacme_renew "$1" --force; }
key_of() { echo "$confdir/private/$1/key.pem"; }
chain_of() { echo "$confdir/$1/cert.pem"; }
# shellcheck disable=SC2317 # run by client_rows
deploy_test() {
  timeout 120 "$deploy" --test --name "$1" --key "$(key_of "$1")" --cert "$(chain_of "$1")" --client uacme
}
fix="-t RSA"

rsa=rsa.karnovelt.test ecdsa=ecdsa.karnovelt.test
client_rows "$rsa" "$ecdsa"

# The certificate is still current: uacme exits 1, nothing is deployed, and
# uacme-renew exits 0.
cp -p "$keyset" "$scratch/current.p15"
cp "$(chain_of "$rsa")" "$scratch/current-chain.pem"
uacme_renew "$rsa"
[ "$client_status" = 0 ] || fail "uacme-renew with a current certificate: status $client_status$(client_output)"
[ -s "$client_out" ] && fail "uacme-renew with a current certificate said:$(client_output)"
cmp -s "$(chain_of "$rsa")" "$scratch/current-chain.pem" || fail "uacme issued a certificate that was current"
unchanged "a current certificate" "$keyset" "$scratch/current.p15" 2

# uacme fails (told to create nothing, it finds no key for a new name):
# uacme-renew exits with uacme's status and deploys nothing.
uacme_renew "$rsa.new" --never-create
[ "$client_status" = 2 ] || fail "uacme-renew after uacme failed: status $client_status$(client_output)"
[ ! -e "$confdir/$rsa.new/cert.pem" ] || fail "uacme issued a certificate with --never-create"
unchanged "uacme failing" "$keyset" "$scratch/current.p15" 2

stop_pebble
exit "$status"
