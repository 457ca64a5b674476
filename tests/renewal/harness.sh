# SPDX-License-Identifier: Apache-2.0
# Sourced by the renewal tests, one script per ACME client: scratch space,
# the project installed under a scratch prefix, pebble (an RFC 8555 ACME
# server) on loopback ports picked here, the service whose keysets the tests
# publish, and the rows every client passes.
# The sourcing script sets cmake, build, keyset_check and libcl first.
# shellcheck shell=bash
# Variables pass both ways between this file and the sourcing script:
# shellcheck disable=SC2034,SC2154
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
fatal() { echo "FAIL: $*" >&2; exit 1; }

# require TOOL...: every tool is on PATH.
require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fatal "$tool is not installed"
  done
}
require pebble openssl python3 timeout

scratch=$(mktemp -d)
pebble_pid=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  if [ -n "$pebble_pid" ]; then
    kill "$pebble_pid" 2>/dev/null
    wait "$pebble_pid" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The project as `cmake --install` puts it in place; its sbin comes first on
# PATH, as /usr/sbin does for root.
prefix=$scratch/prefix
log=$("$cmake" --install "$build" --prefix "$prefix" --component karnovelt 2>&1) ||
  fatal "cmake --install failed:"$'\n'"$log"
export PATH=$prefix/sbin:$PATH
deploy=$prefix/sbin/karnovelt-deploy

# free_ports N: N distinct free TCP ports on 127.0.0.1, on one line.
free_ports() {
  python3 -c '
import socket, sys
sockets = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in sockets])' "$1"
}

# start_pebble: pebble on loopback, its directory at $acme_url, its TLS
# certificate (the one CA a client must trust to reach it) in $pebble_tls.
# Every challenge counts as valid at once, so pebble sends no traffic, and no
# nonce is rejected at random. The challenge port is one nothing listens on.
start_pebble() {
  local acme_port management_port challenge_port _
  read -r acme_port management_port challenge_port < <(free_ports 3)
  mkdir "$scratch/pebble"
  pebble_tls=$scratch/pebble/tls.crt
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$scratch/pebble/tls.key" -out "$pebble_tls" 2>/dev/null ||
    fatal "cannot make pebble's TLS certificate"
  cat >"$scratch/pebble/config.json" <<EOF
{"pebble": {"listenAddress": "127.0.0.1:$acme_port",
            "managementListenAddress": "127.0.0.1:$management_port",
            "certificate": "$pebble_tls", "privateKey": "$scratch/pebble/tls.key",
            "httpPort": $challenge_port, "tlsPort": $challenge_port,
            "ocspResponderURL": "", "externalAccountBindingRequired": false}}
EOF
  PEBBLE_VA_ALWAYS_VALID=1 PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 \
    pebble -config "$scratch/pebble/config.json" >"$scratch/pebble/log" 2>&1 &
  pebble_pid=$!
  for _ in $(seq 100); do
    grep -q 'ACME directory available' "$scratch/pebble/log" && break
    kill -0 "$pebble_pid" 2>/dev/null || fatal "pebble stopped:"$'\n'"$(cat "$scratch/pebble/log")"
    sleep 0.1
  done
  grep -q 'ACME directory available' "$scratch/pebble/log" || fatal "pebble did not start in 10 s"
  acme_url=https://127.0.0.1:$acme_port/dir
}

# stop_pebble: pebble ended by its process id.
stop_pebble() {
  kill "$pebble_pid" && wait "$pebble_pid" 2>/dev/null
  pebble_pid=
}

# The service: its configuration directory, its password file, a reload that
# leaves one line per run naming the keyset and the lineage it was given.
# The keysets' locks are kept in scratch space too.
export KARNOVELT_DEPLOY_CONFIG_DIR=$scratch/deploy KARNOVELT_DEPLOY_LOCK_DIR=$scratch/lock
# The records of the deployments, too.
export KARNOVELT_STATE_DIR=$scratch/state
mkdir -m 0700 "$scratch/deploy" "$scratch/secrets"
password_file=$scratch/secrets/keyset.pass
printf 'renewal keyset password\n' >"$password_file"
chmod 0600 "$password_file"
reload_log=$scratch/reload.log
# shellcheck disable=SC2016 # expanded by reload's shell
reload_command='echo "reload $KARNOVELT_KEYSET for $RENEWED_LINEAGE" >> '$reload_log

# write_config FILE KEYSET [PASSWORD_FILE]: a keyset's configuration in FILE
# (relative to the configuration directory), owned by root, mode 0600.
write_config() {
  cat >"$KARNOVELT_DEPLOY_CONFIG_DIR/$1" <<EOF
# Keyset of the test service.
keyset = $2
label = service key
password_file = ${3:-$password_file}
library = $libcl

mode = 0640
owner = nobody:nogroup
reload = $reload_command
EOF
  chmod 0600 "$KARNOVELT_DEPLOY_CONFIG_DIR/$1"
}

entries() { (cd "$1" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' '); }
# reloads KEYSET: how many times reload has run for KEYSET.
reloads() { grep -c -F "reload $1 for " "$reload_log" 2>/dev/null; }
# matches KEYSET KEY CHAIN [PASSWORD_FILE]: the keyset holds exactly the key
# in the PEM file KEY and the certificates of the PEM file CHAIN, in order.
matches() {
  "$keyset_check" "$1" "$libcl" "service key" "${4:-$password_file}" "$2" "$3"
}

# bounded COMMAND...: COMMAND, a program given at most 120 s, or a function.
bounded() {
  if [ "$(type -t "$1")" = function ]; then
    "$@"
  else
    timeout 120 "$@"
  fi
}
# run_captured COMMAND...: runs COMMAND (bounded), its output in $run_out and
# $run_err, its status in $run_status.
run_captured() {
  bounded "$@" >"$scratch/run.out" 2>"$scratch/run.err"
  run_status=$?
  run_out=$(cat "$scratch/run.out") run_err=$(cat "$scratch/run.err")
}
# expect_run STATUS OUT ERR WHAT: the last run_captured ended with STATUS and
# wrote OUT and ERR, which are patterns.
expect_run() {
  # shellcheck disable=SC2053
  if [ "$run_status" != "$1" ] || [[ $run_out != $2 ]] || [[ $run_err != $3 ]]; then
    fail "$4: status $run_status, out '$run_out', err '$run_err'"
  fi
}

# client COMMAND...: a client's command (bounded), both its output streams
# in $client_out, its status in $client_status.
client_out=$scratch/client.out
client() {
  bounded "$@" >"$client_out" 2>&1
  client_status=$?
}
client_said() { grep -q -F -- "$1" "$client_out"; }
client_output() { printf '\n%s' "$(cat "$client_out")"; }
# reported_failure: the client's last command reported a failed deployment,
# by its status unless the client's script says otherwise.
reported_failure() { [ "$client_status" != 0 ]; }

# published WHAT KEYSET KEY CHAIN RELOADS [PASSWORD_FILE]: KEYSET holds the
# key and chain, has the configured owner and mode, stands alone in its
# directory, and reload has run RELOADS times for it.
published() {
  local what=$1 keyset=$2
  matches "$keyset" "$3" "$4" "${6:-$password_file}" ||
    fail "$what: the keyset does not hold the client's key and chain"
  [ "$(stat -c '%a %U:%G' "$keyset")" = "640 nobody:nogroup" ] ||
    fail "$what: the keyset has mode and owner $(stat -c '%a %U:%G' "$keyset")"
  [ "$(entries "${keyset%/*}")" = "${keyset##*/} " ] || fail "$what: beside the keyset: $(entries "${keyset%/*}")"
  [ "$(reloads "$keyset")" = "$5" ] || fail "$what: reload ran $(reloads "$keyset") times for the keyset, not $5"
}
# unchanged WHAT KEYSET COPY RELOADS: KEYSET is byte for byte COPY and alone
# in its directory, and reload has run RELOADS times for it.
unchanged() {
  local what=$1 keyset=$2
  cmp -s "$keyset" "$3" || fail "$what: the keyset changed"
  [ "$(entries "${keyset%/*}")" = "${keyset##*/} " ] || fail "$what: beside the keyset: $(entries "${keyset%/*}")"
  [ "$(reloads "$keyset")" = "$4" ] || fail "$what: reload ran $(reloads "$keyset") times for the keyset, not $4"
}

# client_rows RSA_NAME ECDSA_NAME: the rows every client passes. The
# client's script defines
#   issue_rsa NAME      the first issuance with an RSA key, which deploys;
#   renew_forced NAME   a renewal of NAME whatever its certificate's age;
#   issue_default NAME  the first issuance with the client's default key;
#   key_of NAME, chain_of NAME   the client's key file and chain for NAME;
#   deploy_test NAME    `karnovelt-deploy --test` given NAME's live files as
#                       the client gives them;
# each of the first three through `client`, and sets $fix, what the line
# refusing an ECDSA key must name. RSA_NAME's keyset is
# $scratch/service/server.p15, ECDSA_NAME's $scratch/service-ec/server.p15.
client_rows() {
  local rsa=$1 ecdsa=$2
  keyset=$scratch/service/server.p15
  local ec_keyset=$scratch/service-ec/server.p15
  mkdir -m 0755 "$scratch/service" "$scratch/service-ec"
  write_config "$rsa.conf" "$keyset"
  write_config "$ecdsa.conf" "$ec_keyset"

  # The first issuance publishes the keyset.
  issue_rsa "$rsa"
  [ "$client_status" = 0 ] || fatal "the first issuance failed:$(client_output)"
  published "after the first issuance" "$keyset" "$(key_of "$rsa")" "$(chain_of "$rsa")" 1
  client_said "karnovelt-deploy: published $keyset for $rsa" ||
    fail "the client does not show the line of the first issuance:$(client_output)"
  cp -p "$keyset" "$scratch/issued.p15"
  cp "$(chain_of "$rsa")" "$scratch/issued-chain.pem"

  # A test run against the live certificate changes nothing, runs no reload,
  # and says what a real run would do: the keyset, its owner, its mode and
  # the reload command.
  run_captured deploy_test "$rsa"
  local said="karnovelt-deploy: test of $rsa passed; would publish $keyset, owner nobody:nogroup, mode 0640,"
  expect_run 0 "$said reload: $reload_command" "" "the test run"
  unchanged "the test run" "$keyset" "$scratch/issued.p15" 1

  # A forced renewal swaps in the keyset of the new certificate.
  renew_forced "$rsa"
  [ "$client_status" = 0 ] || fatal "the forced renewal failed:$(client_output)"
  cmp -s "$(chain_of "$rsa")" "$scratch/issued-chain.pem" && fail "the renewal did not make a new certificate"
  published "after the renewal" "$keyset" "$(key_of "$rsa")" "$(chain_of "$rsa")" 2
  client_said "karnovelt-deploy: published $keyset for $rsa" ||
    fail "the client does not show the line of the renewal:$(client_output)"
  cmp -s "$keyset" "$scratch/issued.p15" && fail "the renewal left the issued keyset in place"

  # An ECDSA key (the client's default but for uacme's): refused with the
  # client's fix, nothing published, the keyset already there unchanged, no
  # reload.
  cp -p "$keyset" "$ec_keyset"
  issue_default "$ecdsa"
  [[ $(openssl pkey -in "$(key_of "$ecdsa")" -noout -text 2>/dev/null) == *"ASN1 OID: "* ]] ||
    fatal "the client's key is not ECDSA:$(client_output)"
  reported_failure || fail "the client reports no failure for the ECDSA key:$(client_output)"
  client_said "$fix" || fail "the client's output does not name the fix '$fix':$(client_output)"
  unchanged "the ECDSA key" "$ec_keyset" "$keyset" 0
}
