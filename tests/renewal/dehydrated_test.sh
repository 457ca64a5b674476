#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# karnovelt's dehydrated hook with the real dehydrated: issuing and renewing
# through pebble on loopback, with the hook that `cmake --install` puts under
# a scratch prefix as its HOOK, which also sees every other event dehydrated
# sends (its probe for unknown events among them).
# Usage: dehydrated_test.sh CMAKE BUILD_DIR KEYSET_CHECK LIBCL
set -uo pipefail
cmake=$1 build=$2 keyset_check=$3 libcl=$4
# shellcheck source-path=SCRIPTDIR source=harness.sh
. "$(dirname "$0")/harness.sh"
require dehydrated curl

hook=$prefix/libexec/karnovelt/dehydrated-hook
[ -x "$hook" ] || fatal "no hook at $hook"
start_pebble
# dehydrated's state under BASEDIR; curl trusts pebble's certificate alone.
# The challenge files go to a directory nothing serves: pebble takes every
# challenge as valid. The RSA configuration is what the operator writes; the
# other keeps dehydrated's default key.
basedir=$scratch/dehydrated
mkdir -p "$basedir/wellknown"
for config in rsa default; do
  cat >"$basedir/$config.config" <<EOF
CA="$acme_url"
BASEDIR="$basedir"
WELLKNOWN="$basedir/wellknown"
CURL_OPTS="--cacert $pebble_tls"
HOOK="$hook"
EOF
done
printf 'KEY_ALGO=rsa\nKEYSIZE=2048\n' >>"$basedir/rsa.config"
dehydrated_run() { client dehydrated --config "$basedir/$1.config" "${@:2}"; }
dehydrated_run rsa --register --accept-terms
[ "$client_status" = 0 ] || fatal "dehydrated --register failed:$(client_output)"
issue_rsa() { dehydrated_run rsa --cron --domain "$1"; }
issue_default() { dehydrated_run default --cron --domain "$1"; }
renew_forced() { dehydrated_run rsa --cron --domain "$1" --force; }
key_of() { echo "$basedir/certs/$1/privkey.pem"; }
chain_of() { echo "$basedir/certs/$1/fullchain.pem"; }
# shellcheck disable=SC2317 # run by client_rows
deploy_test() {
  local certs=$basedir/certs/$1
  timeout 120 "$deploy" --test --dehydrated deploy_cert "$1" "$certs/privkey.pem" "$certs/cert.pem" \
    "$certs/fullchain.pem" "$certs/chain.pem" "$(date +%s)"
}
fix="KEY_ALGO=rsa"

rsa=rsa.karnovelt.test ecdsa=ecdsa.karnovelt.test
client_rows "$rsa" "$ecdsa"
client_said "deploy_cert hook returned with non-zero exit code" ||
  fail "dehydrated does not report the failed deploy_cert hook:$(client_output)"

# Every event other than deploy_cert, those dehydrated 0.7 sends and one it
# may send some day, ends with status 0 and no word: dehydrated stops when
# its probe for unknown events fails, and takes what the hook prints on
# generate_csr for the certificate request.
certs=$basedir/certs/$rsa
events=(
  "this_hookscript_is_broken__dehydrated_is_working_fine__please_ignore_unknown_hooks_in_your_script"
  "startup_hook"
  "exit_hook"
  "exit_hook ERROR"
  "deploy_challenge $rsa token-file token-value"
  "clean_challenge $rsa token-file token-value"
  "invalid_challenge $rsa response"
  "request_failure 500 reason https://127.0.0.1/ headers"
  "generate_csr $rsa $certs $rsa"
  "sync_cert $certs/privkey.pem $certs/cert.pem $certs/fullchain.pem $certs/chain.pem $certs/cert.csr"
  "unchanged_cert $rsa $certs/privkey.pem $certs/cert.pem $certs/fullchain.pem $certs/chain.pem"
  "deploy_ocsp $rsa $certs/ocsp.der 1700000000"
  "a_future_event with arguments"
)
cp -p "$keyset" "$scratch/before-events.p15"
before=$(reloads "$keyset")
for event in "${events[@]}"; do
  # shellcheck disable=SC2086 # the event's words
  run_captured "$hook" $event
  expect_run 0 "" "" "the event '$event'"
done
unchanged "the other events" "$keyset" "$scratch/before-events.p15" "$before"

stop_pebble
exit "$status"
