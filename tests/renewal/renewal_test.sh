#!/usr/bin/env bash
# certbot's deploy hook with the real parts: pebble (an RFC 8555 ACME server)
# on loopback ports picked here, certbot issuing and renewing through it, and
# the hook as `cmake --install` puts it under a scratch prefix, running the
# karnovelt installed beside it with the build's libcl.so.
# Usage: renewal_test.sh CMAKE BUILD_DIR KEYSET_CHECK LIBCL
set -uo pipefail
cmake=$1 build=$2 keyset_check=$3 libcl=$4
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
fatal() { echo "FAIL: $*" >&2; exit 1; }

for tool in certbot pebble openssl python3 timeout flock; do
  command -v "$tool" >/dev/null || fatal "$tool is not installed"
done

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

log=$("$cmake" --install "$build" --prefix "$scratch/prefix" 2>&1) || fatal "cmake --install failed:"$'\n'"$log"
hook=$scratch/prefix/libexec/karnovelt/certbot-deploy-hook
[ -x "$hook" ] || fatal "no hook at $hook"

# Four distinct free ports on 127.0.0.1: ACME, pebble's management, the
# challenge port pebble would use, and certbot's standalone listener.
read -r acme_port management_port challenge_port http_port < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(4)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in sockets])')

mkdir "$scratch/pebble"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$scratch/pebble/tls.key" -out "$scratch/pebble/tls.crt" 2>/dev/null ||
  fatal "cannot make pebble's TLS certificate"
cat >"$scratch/pebble/config.json" <<EOF
{"pebble": {"listenAddress": "127.0.0.1:$acme_port",
            "managementListenAddress": "127.0.0.1:$management_port",
            "certificate": "$scratch/pebble/tls.crt", "privateKey": "$scratch/pebble/tls.key",
            "httpPort": $challenge_port, "tlsPort": $challenge_port,
            "ocspResponderURL": "", "externalAccountBindingRequired": false}}
EOF
# Every challenge counts as valid, so pebble makes no traffic; no nonce is
# rejected at random.
PEBBLE_VA_ALWAYS_VALID=1 PEBBLE_WFE_NONCEREJECT=0 \
  pebble -config "$scratch/pebble/config.json" >"$scratch/pebble/log" 2>&1 &
pebble_pid=$!
for _ in $(seq 100); do
  grep -q 'ACME directory available' "$scratch/pebble/log" && break
  kill -0 "$pebble_pid" 2>/dev/null || fatal "pebble stopped:"$'\n'"$(cat "$scratch/pebble/log")"
  sleep 0.1
done
grep -q 'ACME directory available' "$scratch/pebble/log" || fatal "pebble did not start in 10 s"

export PYTHONWARNINGS=ignore
# certbot_run ARGS...: certbot with its state in scratch space, talking to
# pebble alone; its output goes to $scratch/certbot.out.
certbot_run() {
  timeout 120 certbot "$@" --non-interactive --no-verify-ssl \
    --config-dir "$scratch/certbot/config" --work-dir "$scratch/certbot/work" \
    --logs-dir "$scratch/certbot/logs" --http-01-address 127.0.0.1 --http-01-port "$http_port" \
    >"$scratch/certbot.out" 2>&1
}
issue() {
  certbot_run certonly --server "https://127.0.0.1:$acme_port/dir" --standalone \
    --register-unsafely-without-email --agree-tos --deploy-hook "$hook" "$@"
}
renew() { certbot_run renew --force-renewal --no-random-sleep-on-renew --cert-name "$1"; }

# The service: its keyset directory, its password file, a reload that
# leaves one line per run.
export KARNOVELT_DEPLOY_CONFIG_DIR=$scratch/deploy KARNOVELT_DEPLOY_LOCK_DIR=$scratch/lock
mkdir -m 0700 "$scratch/deploy" "$scratch/secrets" "$scratch/service" "$scratch/service-ec"
password_file=$scratch/secrets/keyset.pass
printf 'renewal keyset password\n' >"$password_file"
chmod 0600 "$password_file"
reload_log=$scratch/reload.log
# write_config LINEAGE KEYSET [MODE]: the hook's configuration for LINEAGE.
write_config() {
  cat >"$scratch/deploy/$1.conf" <<EOF
# Keyset of the test service.
keyset = $2
label = service key
password_file = $password_file
library = $libcl

mode = ${3:-0640}
owner = nobody:nogroup
reload = echo "reload \$RENEWED_LINEAGE" >> $reload_log
EOF
  chmod 0600 "$scratch/deploy/$1.conf"
}
rsa=rsa.karnovelt.test ecdsa=ecdsa.karnovelt.test
live=$scratch/certbot/config/live
keyset=$scratch/service/server.p15
write_config "$rsa" "$keyset"
write_config "$ecdsa" "$scratch/service-ec/server.p15"

entries() { (cd "$1" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' '); }
reloads() { [ -f "$reload_log" ] && wc -l <"$reload_log" || echo 0; }
# matches LINEAGE: the keyset holds exactly the lineage's current key and chain.
matches() {
  "$keyset_check" "$keyset" "$libcl" "service key" "$password_file" \
    "$live/$1/privkey.pem" "$live/$1/fullchain.pem"
}
# run_hook LINEAGE: the hook as certbot runs it, its output in $hook_out and
# $hook_err, its status in $hook_status.
run_hook() {
  RENEWED_LINEAGE=$live/$1 RENEWED_DOMAINS=$1 timeout 120 "$hook" \
    >"$scratch/hook.out" 2>"$scratch/hook.err"
  hook_status=$?
  hook_out=$(cat "$scratch/hook.out") hook_err=$(cat "$scratch/hook.err")
}
# expect_hook STATUS OUT ERR WHAT: the last run_hook ended with STATUS and
# wrote OUT and ERR, which are patterns.
expect_hook() {
  # shellcheck disable=SC2053
  if [ "$hook_status" != "$1" ] || [[ $hook_out != $2 ]] || [[ $hook_err != $3 ]]; then
    fail "$4: status $hook_status, out '$hook_out', err '$hook_err'"
  fi
}

# First issuance: certbot runs the hook, which publishes the keyset.
issue --key-type rsa --rsa-key-size 2048 -d "$rsa" || fatal "certbot certonly failed:"$'\n'"$(cat "$scratch/certbot.out")"
grep -q -x -F "renew_hook = $hook" "$scratch/certbot/config/renewal/$rsa.conf" ||
  fail "the lineage's renewal configuration does not keep the hook"
grep -q 'Hook .* reported error' "$scratch/certbot.out" && fail "certbot reports a hook failure on issuance"
grep -q -x -F " karnovelt-deploy: published $keyset for $rsa" "$scratch/certbot.out" ||
  fail "certbot does not show the hook's line:"$'\n'"$(cat "$scratch/certbot.out")"
matches "$rsa" || fail "after issuance the keyset does not hold the lineage's key and chain"
[ "$(stat -c '%a %U:%G' "$keyset")" = "640 nobody:nogroup" ] ||
  fail "the keyset has mode and owner $(stat -c '%a %U:%G' "$keyset")"
[ "$(reloads)" = 1 ] || fail "reload ran $(reloads) times after issuance"
grep -q -x -F "reload $live/$rsa" "$reload_log" || fail "reload did not get certbot's environment"
[ "$(entries "$scratch/service")" = "server.p15 " ] || fail "after issuance: $(entries "$scratch/service")"
cp -p "$keyset" "$scratch/issued.p15"

# A forced renewal: the hook kept in the renewal configuration replaces the
# keyset with one holding the new certificate.
renew "$rsa" || fatal "certbot renew failed:"$'\n'"$(cat "$scratch/certbot.out")"
grep -q 'Hook .* reported error' "$scratch/certbot.out" && fail "certbot reports a hook failure on renewal"
grep -q -x -F " karnovelt-deploy: published $keyset for $rsa" "$scratch/certbot.out" ||
  fail "certbot does not show the hook's line after the renewal"
cmp -s "$live/$rsa/cert.pem" "$scratch/certbot/config/archive/$rsa/cert1.pem" &&
  fail "the renewal did not make a new certificate"
matches "$rsa" || fail "after renewal the keyset does not hold the new key and chain"
cmp -s "$keyset" "$scratch/issued.p15" && fail "the renewal left the issued keyset in place"
[ "$(stat -c '%a %U:%G' "$keyset")" = "640 nobody:nogroup" ] || fail "after renewal: $(stat -c '%a %U:%G' "$keyset")"
[ "$(reloads)" = 2 ] || fail "reload ran $(reloads) times after the renewal"
[ "$(entries "$scratch/service")" = "server.p15 " ] || fail "after renewal: $(entries "$scratch/service")"
cp -p "$keyset" "$scratch/renewed.p15"

# A renewal whose conversion fails: karnovelt refuses the password file once
# others may read it. certbot reports the hook's failure and karnovelt's line.
chmod 0644 "$password_file"
renew "$rsa" || fatal "certbot renew failed:"$'\n'"$(cat "$scratch/certbot.out")"
grep -q "Hook 'deploy-hook' reported error code 1" "$scratch/certbot.out" ||
  fail "certbot does not report the failed hook:"$'\n'"$(cat "$scratch/certbot.out")"
grep -q -x -F ' karnovelt: failed during protected password input; no private data is printed.' \
  "$scratch/certbot.out" || fail "certbot does not show karnovelt's failure line"
cmp -s "$keyset" "$scratch/renewed.p15" || fail "the failed renewal changed the keyset"
[ "$(reloads)" = 2 ] || fail "reload ran after the failed conversion"
[ "$(entries "$scratch/service")" = "server.p15 " ] || fail "after the failed renewal: $(entries "$scratch/service")"
chmod 0600 "$password_file"

# certbot's default key type, ECDSA: the key is refused before anything is
# touched, with certbot's fix, on issuance and when the hook is run again.
issue -d "$ecdsa"
grep -q "Hook 'deploy-hook' reported error code 1" "$scratch/certbot.out" ||
  fail "certbot does not report the hook failing on the ECDSA lineage:"$'\n'"$(cat "$scratch/certbot.out")"
openssl pkey -in "$live/$ecdsa/privkey.pem" -noout -text | grep -q 'ASN1 OID: prime256v1' ||
  fail "certbot's default key is not ECDSA P-256"
run_hook "$ecdsa"
expect_hook 1 "" "karnovelt-deploy: $live/$ecdsa/fullchain.pem: the key is EC of 256 bits; karnovelt takes only RSA keys of 2048 to 4096 bits; request the certificate with certbot's --key-type rsa --rsa-key-size 3072; nothing was run" \
  "the ECDSA lineage"
[ -z "$(entries "$scratch/service-ec")" ] || fail "the ECDSA lineage left $(entries "$scratch/service-ec")"
[ "$(reloads)" = 2 ] || fail "reload ran for the ECDSA lineage"

# A lineage without configuration is skipped.
run_hook unconfigured.karnovelt.test
expect_hook 0 "karnovelt-deploy: no $scratch/deploy/unconfigured.karnovelt.test.conf or $scratch/deploy/unconfigured.karnovelt.test.d/*.conf; unconfigured.karnovelt.test skipped" \
  "" "the unconfigured lineage"

# Refused configurations: one line naming the fault, nothing run, nothing
# written beside the keyset. Each case: a name, what the line must hold, and
# a command that spoils the configuration in the current directory.
good_config=$(cat "$scratch/deploy/$rsa.conf")
refusals=(
  "writable by others|only its owner may write|chmod 0602 $rsa.conf"
  "writable by the group|only its owner may write|chmod 0620 $rsa.conf"
  "owned by another user|owned by uid 0|chown nobody $rsa.conf"
  "a symbolic link|refused: a symbolic link|mv $rsa.conf real.conf && ln -s real.conf $rsa.conf"
  "a directory|not a regular file|rm $rsa.conf && mkdir $rsa.conf"
  "an unknown key|line 10: unknown key 'colour'|echo 'colour = blue' >>$rsa.conf"
  "a relative password file|line 4: password_file must be an absolute path|sed -i 's|^password_file = /|password_file = |' $rsa.conf"
  "a relative keyset|line 2: keyset must be an absolute path|sed -i 's|^keyset = /|keyset = |' $rsa.conf"
  "a relative library|line 5: library must be an absolute path|sed -i 's|^library = /|library = |' $rsa.conf"
  "a bad mode|line 7: bad mode '0999'|sed -i 's|^mode = .*|mode = 0999|' $rsa.conf"
  "a set-id mode|line 7: bad mode '4750'|sed -i 's|^mode = .*|mode = 4750|' $rsa.conf"
  "a missing label|missing required key 'label'|sed -i '/^label/d' $rsa.conf"
  "a key given twice|line 10: key 'mode' given again|echo 'mode = 0600' >>$rsa.conf"
  "an unknown owner|line 8: unknown user 'no-such-user'|sed -i 's|^owner = .*|owner = no-such-user|' $rsa.conf"
  "a line without =|line 10: not a key=value line|echo 'reload' >>$rsa.conf"
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r case expected spoil <<<"$refusal"
  dir=$scratch/refused
  rm -rf "$dir" && mkdir -m 0700 "$dir"
  printf '%s\n' "${good_config//$reload_log/$scratch/refused-reload.log}" >"$dir/$rsa.conf"
  chmod 0600 "$dir/$rsa.conf"
  (cd "$dir" && eval "$spoil") || fatal "cannot make the case '$case'"
  before=$(entries "$scratch/service")
  KARNOVELT_DEPLOY_CONFIG_DIR=$dir run_hook "$rsa"
  expect_hook 1 "" "karnovelt-deploy: $dir/$rsa.conf*$expected*; nothing was run" "$case"
  [ "$(wc -l <"$scratch/hook.err")" = 1 ] || fail "$case: more than one line"
  [ ! -e "$scratch/refused-reload.log" ] || fail "$case: reload ran"
  if ! cmp -s "$keyset" "$scratch/renewed.p15" || [ "$(entries "$scratch/service")" != "$before" ]; then
    fail "$case: the keyset's directory changed"
  fi
done

# A rename that fails after the conversion (a directory is in the keyset's
# place): the fresh name is removed and reload is not run.
mkdir -p "$scratch/blocked/server.p15/inside"
write_config blocked "$scratch/blocked/server.p15"
ln -s "$live/$rsa" "$live/blocked"
run_hook blocked
expect_hook 1 "" "karnovelt-deploy: cannot rename the new keyset over $scratch/blocked/server.p15 (*); it is unchanged" \
  "the blocked rename"
[ "$(entries "$scratch/blocked")" = "server.p15 server.p15/inside " ] ||
  fail "the blocked rename left $(entries "$scratch/blocked")"
[ "$(reloads)" = 2 ] || fail "reload ran after the failed rename"
rm "$live/blocked" "$scratch/deploy/blocked.conf"

# Two hooks for one keyset: while another process holds the keyset's lock,
# neither starts converting; once it is released, both complete in turn and
# the keyset is whole.
[ -d "$scratch/lock" ] || mkdir -m 0700 "$scratch/lock"
lock_file=$scratch/lock/keyset-$(printf '%s' "$keyset" | sha256sum | cut -d ' ' -f 1).lock
# shellcheck disable=SC2016 # expanded by the holder's shell
timeout 60 flock "$lock_file" sh -c 'touch "$1/held"; while [ ! -e "$1/release" ]; do sleep 0.05; done' \
  sh "$scratch" &
holder=$!
for _ in $(seq 200); do [ -e "$scratch/held" ] && break; sleep 0.05; done
[ -e "$scratch/held" ] || fatal "the lock holder did not start"
RENEWED_LINEAGE=$live/$rsa timeout 120 "$hook" >"$scratch/race1.out" 2>&1 &
first=$!
RENEWED_LINEAGE=$live/$rsa timeout 120 "$hook" >"$scratch/race2.out" 2>&1 &
second=$!
for _ in $(seq 20); do
  [ "$(entries "$scratch/service")" = "server.p15 " ] || fail "a hook worked under another's lock: $(entries "$scratch/service")"
  sleep 0.05
done
touch "$scratch/release"
wait "$holder"
wait "$first" || fail "the first racing hook failed: $(cat "$scratch/race1.out")"
wait "$second" || fail "the second racing hook failed: $(cat "$scratch/race2.out")"
for out in "$scratch/race1.out" "$scratch/race2.out"; do
  [ "$(cat "$out")" = "karnovelt-deploy: published $keyset for $rsa" ] ||
    fail "a racing hook wrote '$(cat "$out")'"
done
matches "$rsa" || fail "after the race the keyset is not whole"
[ "$(reloads)" = 4 ] || fail "reload ran $(reloads) times after the race"
[ "$(entries "$scratch/service")" = "server.p15 " ] || fail "after the race: $(entries "$scratch/service")"

# A reload that fails after the swap: reported, and the new keyset stays.
cp -p "$keyset" "$scratch/raced.p15"
sed -i 's|^reload = .*|reload = exit 3|' "$scratch/deploy/$rsa.conf"
run_hook "$rsa"
expect_hook 1 "" "karnovelt-deploy: replaced $keyset, but reload exited with status 3" "the failed reload"
cmp -s "$keyset" "$scratch/raced.p15" && fail "the keyset was not replaced before the failed reload"
matches "$rsa" || fail "after the failed reload the keyset is not whole"
[ "$(entries "$scratch/service")" = "server.p15 " ] || fail "after the failed reload: $(entries "$scratch/service")"

kill "$pebble_pid" && wait "$pebble_pid" 2>/dev/null
pebble_pid=
exit $status
