#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# karnovelt-deploy --lego with the real lego: issuing and renewing through
# pebble on loopback, the deploy program run as lego's run and renew hooks,
# as `cmake --install` puts it under a scratch prefix.
# Usage: lego_test.sh CMAKE BUILD_DIR KEYSET_CHECK LIBCL
set -uo pipefail
cmake=$1 build=$2 keyset_check=$3 libcl=$4
# shellcheck source-path=SCRIPTDIR source=harness.sh
. "$(dirname "$0")/harness.sh"
require lego

start_pebble
read -r http_port < <(free_ports 1)
# lego trusts the CAs in this file alone; its account and certificates are
# kept under --path.
export LEGO_CA_CERTIFICATES=$pebble_tls
certificates=$scratch/lego/certificates
lego_run() {
  client lego --server "$acme_url" --path "$scratch/lego" --accept-tos --email admin@karnovelt.test \
    --http --http.port "127.0.0.1:$http_port" "$@"
}
issue_rsa() { lego_run --key-type rsa2048 -d "$1" run --run-hook "$deploy --lego"; }
issue_default() { lego_run -d "$1" run --run-hook "$deploy --lego"; }
# A renewal is due when fewer than --days days are left: pebble's
# certificates are valid for five years.
renew_forced() {
  lego_run --key-type rsa2048 -d "$1" renew --days 100000 --no-random-sleep --renew-hook "$deploy --lego"
}
key_of() { echo "$certificates/$1.key"; }
chain_of() { echo "$certificates/$1.crt"; }
# shellcheck disable=SC2317 # run by client_rows
deploy_test() {
  LEGO_CERT_DOMAIN=$1 LEGO_CERT_KEY_PATH=$(key_of "$1") LEGO_CERT_PATH=$(chain_of "$1") \
    timeout 120 "$deploy" --test --lego
}
fix="--key-type rsa2048"

rsa=rsa.karnovelt.test ecdsa=ecdsa.karnovelt.test
client_rows "$rsa" "$ecdsa"

# Two keysets for one certificate, NAME.conf and NAME.d/b.conf: a renewal
# publishes both. Then the first's password file becomes readable by others:
# the next renewal leaves the first as it was, still publishes the second,
# and the failure makes lego's status non-zero.
second=$scratch/service-b/server.p15
second_password=$scratch/secrets/b.pass
mkdir -m 0755 "$scratch/service-b"
mkdir -m 0700 "$KARNOVELT_DEPLOY_CONFIG_DIR/$rsa.d"
printf 'second keyset password\n' >"$second_password"
chmod 0600 "$second_password"
write_config "$rsa.d/b.conf" "$second" "$second_password"
renew_forced "$rsa"
[ "$client_status" = 0 ] || fail "the renewal with two keysets failed:$(client_output)"
published "two keysets, the first" "$keyset" "$(key_of "$rsa")" "$(chain_of "$rsa")" 3
for line in "published $keyset for $rsa" "published $second for $rsa.d/b"; do
  client_said "karnovelt-deploy: $line" || fail "two keysets: lego does not show '$line':$(client_output)"
done
published "two keysets, the second" "$second" "$(key_of "$rsa")" "$(chain_of "$rsa")" 1 "$second_password"
cp -p "$keyset" "$scratch/first.p15"
cp -p "$second" "$scratch/second.p15"

chmod 0644 "$password_file"
renew_forced "$rsa"
[ "$client_status" != 0 ] || fail "lego reports no failure when one keyset failed:$(client_output)"
for line in "karnovelt-deploy: $rsa: $keyset: karnovelt: failed during protected password input; no private data is printed." \
  "karnovelt-deploy: published $second for $rsa.d/b"; do
  client_said "$line" || fail "one keyset of two failing: lego does not show '$line':$(client_output)"
done
unchanged "one keyset of two failing, the failed one" "$keyset" "$scratch/first.p15" 3
published "one keyset of two failing, the other" "$second" "$(key_of "$rsa")" "$(chain_of "$rsa")" 2 \
  "$second_password"
cmp -s "$second" "$scratch/second.p15" && fail "one keyset of two failing: the other was not replaced"
chmod 0600 "$password_file"

stop_pebble
exit "$status"
