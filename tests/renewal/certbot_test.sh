#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# karnovelt-deploy --certbot and certbot's deploy hook with the real certbot:
# issuing and renewing through pebble on loopback, the deploy program and the
# hook as `cmake --install` puts them under a scratch prefix, running the
# karnovelt installed with them with the build's libcl.so. A copy of the hook
# in certbot's renewal-hooks/deploy runs the karnovelt of the install at the
# configured PREFIX, shown there by OVER_MACHINE.
# Usage: certbot_test.sh CMAKE BUILD_DIR KEYSET_CHECK LIBCL PREFIX OVER_MACHINE
set -uo pipefail
cmake=$1 build=$2 keyset_check=$3 libcl=$4 configured_prefix=$5 over_machine=$6
# shellcheck source-path=SCRIPTDIR source=harness.sh
. "$(dirname "$0")/harness.sh"
require certbot flock

hook=$prefix/libexec/karnovelt/certbot-deploy-hook
[ -x "$hook" ] || fatal "no hook at $hook"
start_pebble
read -r http_port < <(free_ports 1)
export PYTHONWARNINGS=ignore
config_dir=$scratch/certbot/config
live=$config_dir/live
# certbot_run ARGS...: certbot with its state in scratch space, talking to
# pebble alone, run through the command in certbot_with, if any.
certbot_with=()
certbot_run() {
  client "${certbot_with[@]}" certbot "$@" --non-interactive --no-verify-ssl \
    --config-dir "$config_dir" --work-dir "$scratch/certbot/work" \
    --logs-dir "$scratch/certbot/logs" --http-01-address 127.0.0.1 --http-01-port "$http_port"
}
# issue ARGS...: a first issuance with the standalone authenticator.
issue() {
  certbot_run certonly --server "$acme_url" --standalone --register-unsafely-without-email \
    --agree-tos "$@"
}
renew() { certbot_run renew --force-renewal --no-random-sleep-on-renew --cert-name "$1"; }
# hook_succeeded WHAT: certbot ran the deploy hook, which published $keyset
# and said so, and certbot reports no failed hook.
hook_succeeded() {
  client_said "Hook 'deploy-hook' reported error" && fail "$1: certbot reports a failed hook:$(client_output)"
  client_said "published $keyset" || fail "$1: certbot does not show the hook's line:$(client_output)"
}
issue_rsa() {
  issue --key-type rsa --rsa-key-size 2048 -d "$1" --deploy-hook "$deploy --certbot"
  hook_succeeded "the first issuance"
}
issue_default() { issue -d "$1" --deploy-hook "$deploy --certbot"; }
renew_forced() {
  renew "$1"
  hook_succeeded "the forced renewal"
}
key_of() { echo "$live/$1/privkey.pem"; }
chain_of() { echo "$live/$1/fullchain.pem"; }
# shellcheck disable=SC2317 # run by client_rows
deploy_test() { RENEWED_LINEAGE=$live/$1 RENEWED_DOMAINS=$1 timeout 120 "$deploy" --test --certbot; }
fix="--key-type rsa --rsa-key-size 3072"
# certbot's status stays 0 when the deploy hook fails: it says so instead.
reported_failure() { client_said "Hook 'deploy-hook' reported error code 1"; }

rsa=rsa.karnovelt.test ecdsa=ecdsa.karnovelt.test
client_rows "$rsa" "$ecdsa"
grep -q -x -F "renew_hook = $deploy --certbot" "$config_dir/renewal/$rsa.conf" ||
  fail "the lineage's renewal configuration does not keep the deploy command"
grep -q -x -F "reload $keyset for $live/$rsa" "$reload_log" || fail "reload did not get certbot's lineage"
[ "$(reloads "$keyset")" = 2 ] || fatal "the rows left $(reloads "$keyset") reloads for the keyset"

# run_hook LINEAGE: the hook as certbot runs it.
run_hook() { RENEWED_LINEAGE=$live/$1 RENEWED_DOMAINS=$1 run_captured "$hook"; }
cp -p "$keyset" "$scratch/renewed.p15"

# The hook behaves as karnovelt-deploy --certbot: for the ECDSA lineage, the
# line names certbot's fix.
run_hook "$ecdsa"
expect_run 1 "" "karnovelt-deploy: $live/$ecdsa/fullchain.pem: the key is EC of 256 bits; karnovelt takes only RSA keys of 2048 to 4096 bits; request the certificate with certbot's $fix; nothing was run" \
  "the hook on the ECDSA lineage"

# A renewal whose conversion fails: karnovelt refuses the password file once
# others may read it. certbot reports the hook's failure and karnovelt's line,
# but its status is 0.
chmod 0644 "$password_file"
renew "$rsa"
[ "$client_status" = 0 ] || fatal "certbot renew failed:$(client_output)"
reported_failure || fail "certbot does not report the failed hook:$(client_output)"
client_said " karnovelt-deploy: $rsa: $keyset: karnovelt: failed during protected password input; no private data is printed." ||
  fail "certbot does not show karnovelt's failure line:$(client_output)"
unchanged "the failed conversion" "$keyset" "$scratch/renewed.p15" 2
# Under -q, as certbot's timer runs it, certbot says nothing of the failure
# and exits 0; the line is in its log.
certbot_run -q renew --force-renewal --no-random-sleep-on-renew --cert-name "$rsa"
if [ "$client_status" != 0 ] || [ -s "$client_out" ]; then
  fail "certbot -q renew: status $client_status$(client_output)"
fi
grep -q -x -F " karnovelt-deploy: $rsa: $keyset: karnovelt: failed during protected password input; no private data is printed." \
  "$scratch/certbot/logs/letsencrypt.log" || fail "certbot's log does not hold karnovelt's failure line"
unchanged "the failed conversion under -q" "$keyset" "$scratch/renewed.p15" 2
chmod 0600 "$password_file"

# A lineage without configuration is skipped.
run_hook unconfigured.karnovelt.test
unconfigured=$KARNOVELT_DEPLOY_CONFIG_DIR/unconfigured.karnovelt.test
expect_run 0 "karnovelt-deploy: no $unconfigured.conf or $unconfigured.d/*.conf; unconfigured.karnovelt.test skipped" \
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
  expect_run 1 "" "karnovelt-deploy: $dir/$rsa.conf*$expected*; nothing was run" "$case"
  [ "$(wc -l <"$scratch/run.err")" = 1 ] || fail "$case: more than one line"
  [ ! -e "$scratch/refused-reload.log" ] || fail "$case: reload ran"
  if ! cmp -s "$keyset" "$scratch/renewed.p15" || [ "$(entries "$scratch/service")" != "$before" ]; then
    fail "$case: the keyset's directory changed"
  fi
done

# A rename that fails after the conversion (a directory is in the keyset's
# place): the fresh name is removed and reload is not run.
mkdir -p "$scratch/blocked/server.p15/inside"
write_config blocked.conf "$scratch/blocked/server.p15"
ln -s "$live/$rsa" "$live/blocked"
run_hook blocked
expect_run 1 "" "karnovelt-deploy: cannot rename the new keyset over $scratch/blocked/server.p15 (*); it is unchanged" \
  "the blocked rename"
[ "$(entries "$scratch/blocked")" = "server.p15 server.p15/inside " ] ||
  fail "the blocked rename left $(entries "$scratch/blocked")"
[ "$(reloads "$scratch/blocked/server.p15")" = 0 ] || fail "reload ran after the failed rename"
rm "$live/blocked" "$scratch/deploy/blocked.conf"

# A lock on the keyset's directory, which any account that may read the
# directory can take, stalls no hook: it publishes while that lock is held.
# shellcheck disable=SC2016 # expanded by the holder's shell
hold() { timeout 60 flock "$1" sh -c 'touch "$1/held"; while [ ! -e "$1/release" ]; do sleep 0.05; done' sh "$scratch" & }
# release: the holder started by hold lets go and ends.
release() {
  touch "$scratch/release"
  wait "$holder"
  rm -f "$scratch/held" "$scratch/release"
}
await_holder() {
  for _ in $(seq 200); do [ -e "$scratch/held" ] && break; sleep 0.05; done
  [ -e "$scratch/held" ] || fatal "the lock holder did not start"
}
hold "$scratch/service"
holder=$!
await_holder
run_hook "$rsa"
expect_run 0 "karnovelt-deploy: published $keyset for $rsa" "" "the hook beside a lock on the directory"
release
[ "$(reloads "$keyset")" = 3 ] || fail "reload ran $(reloads "$keyset") times beside a lock on the directory"

# Two hooks for one keyset take turns on its lock, a file in the lock
# directory named after the keyset's path: while another process holds it,
# neither starts converting; once it is released, both complete in turn and
# the keyset is whole.
hold "$KARNOVELT_DEPLOY_LOCK_DIR/keyset-$(printf '%s' "$keyset" | sha256sum | cut -d ' ' -f 1).lock"
holder=$!
await_holder
RENEWED_LINEAGE=$live/$rsa timeout 120 "$hook" >"$scratch/race1.out" 2>&1 &
first=$!
RENEWED_LINEAGE=$live/$rsa timeout 120 "$hook" >"$scratch/race2.out" 2>&1 &
second=$!
for _ in $(seq 20); do
  [ "$(entries "$scratch/service")" = "server.p15 " ] || fail "a hook worked under another's lock: $(entries "$scratch/service")"
  sleep 0.05
done
release
wait "$first" || fail "the first racing hook failed: $(cat "$scratch/race1.out")"
wait "$second" || fail "the second racing hook failed: $(cat "$scratch/race2.out")"
for out in "$scratch/race1.out" "$scratch/race2.out"; do
  [ "$(cat "$out")" = "karnovelt-deploy: published $keyset for $rsa" ] ||
    fail "a racing hook wrote '$(cat "$out")'"
done
matches "$keyset" "$(key_of "$rsa")" "$(chain_of "$rsa")" || fail "after the race the keyset is not whole"
[ "$(reloads "$keyset")" = 5 ] || fail "reload ran $(reloads "$keyset") times after the race"
[ "$(entries "$scratch/service")" = "server.p15 " ] || fail "after the race: $(entries "$scratch/service")"

# A reload that fails after the swap: reported, and the new keyset stays.
cp -p "$keyset" "$scratch/raced.p15"
sed -i 's|^reload = .*|reload = exit 3|' "$scratch/deploy/$rsa.conf"
run_hook "$rsa"
expect_run 1 "" "karnovelt-deploy: replaced $keyset, but reload exited with status 3" "the failed reload"
cmp -s "$keyset" "$scratch/raced.p15" && fail "the keyset was not replaced before the failed reload"
matches "$keyset" "$(key_of "$rsa")" "$(chain_of "$rsa")" || fail "after the failed reload the keyset is not whole"
[ "$(entries "$scratch/service")" = "server.p15 " ] || fail "after the failed reload: $(entries "$scratch/service")"

# The hook in certbot's renewal-hooks/deploy/, copied there from the install
# at the configured prefix or linked from the scratch install, for a lineage
# issued without a deploy hook: certbot runs it at the renewal (not at
# issuance), and the hook, wherever it is, runs the karnovelt of its install.
directory_hooks=$config_dir/renewal-hooks/deploy
mkdir -p "$directory_hooks"
configured=$scratch/configured
log=$(DESTDIR=$configured "$cmake" --install "$build" --component karnovelt 2>&1) ||
  fatal "cmake --install into DESTDIR failed:"$'\n'"$log"
for placed in copied linked; do
  name=$placed.karnovelt.test
  keyset=$scratch/service-$placed/server.p15
  mkdir -m 0755 "$scratch/service-$placed"
  write_config "$name.conf" "$keyset"
  issue --key-type rsa --rsa-key-size 2048 -d "$name"
  [ "$client_status" = 0 ] || fatal "certbot certonly without a hook failed:$(client_output)"
  [ -z "$(entries "$scratch/service-$placed")" ] || fail "the $placed hook ran at issuance"
  if [ "$placed" = copied ]; then
    cp "$configured$configured_prefix/libexec/karnovelt/certbot-deploy-hook" \
      "$directory_hooks/karnovelt"
    certbot_with=("$over_machine" "$configured" "$configured_prefix")
  else
    ln -s "$hook" "$directory_hooks/karnovelt"
    certbot_with=()
  fi
  renew "$name"
  [ "$client_status" = 0 ] || fail "certbot renew with the $placed hook failed:$(client_output)"
  hook_succeeded "the $placed hook"
  published "the $placed hook" "$keyset" "$(key_of "$name")" "$(chain_of "$name")" 1
  rm "$directory_hooks/karnovelt"
done

stop_pebble
exit "$status"
