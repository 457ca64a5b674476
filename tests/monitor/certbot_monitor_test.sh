#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What karnovelt-deploy tells of its deployments, with the real parts: certbot
# issuing and renewing through pebble on loopback and running the installed
# deploy program, which logs to a system log socket of the test's own (a
# private mount namespace with its own /dev/log); `--check` with its states,
# exit statuses and JSON against the openssl command; and Debian's
# prometheus-node-exporter on a free loopback port serving `--metrics`'s
# textfile.
# Usage: certbot_monitor_test.sh CMAKE BUILD_DIR KEYSET_CHECK LIBCL
set -uo pipefail
cmake=$1 build=$2 keyset_check=$3 libcl=$4
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../renewal/harness.sh
. "$here/../renewal/harness.sh"
require certbot prometheus-node-exporter unshare curl
node_exporter=$(command -v prometheus-node-exporter)

listener_pid='' exporter_pid=''
# shellcheck disable=SC2317 # run by the trap
stop_all() {
  for pid in "$listener_pid" "$exporter_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  cleanup
}
trap stop_all EXIT

# The system log: a datagram socket in scratch space, each message a line
# of $syslog.
socket=$scratch/log/socket syslog=$scratch/log/messages
mkdir "$scratch/log"
python3 "$here/log_listener.py" "$socket" "$syslog" &
listener_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || fatal "the log listener did not start"
# logged MESSAGE: the system log received MESSAGE, at daemon.err or
# daemon.notice by its first word, under karnovelt-deploy's identity.
logged() {
  local priority=27 line
  [[ $1 == *": published "* ]] && priority=29
  for _ in $(seq 100); do
    while IFS= read -r line; do
      [[ $line == "<$priority>"*" karnovelt-deploy["[0-9]*"]: $1" ]] && return 0
    done <"$syslog"
    sleep 0.05
  done
  fail "the system log did not get '$1':"$'\n'"$(cat "$syslog")"
}

start_pebble
read -r http_port exporter_port < <(free_ports 2)
export PYTHONWARNINGS=ignore
config_dir=$scratch/certbot/config
live=$config_dir/live
# certbot_run ARGS...: certbot in the private log namespace, its state in
# scratch space, talking to pebble alone.
certbot_run() {
  client bash "$here/private_log.sh" "$socket" certbot "$@" --non-interactive --no-verify-ssl \
    --config-dir "$config_dir" --work-dir "$scratch/certbot/work" \
    --logs-dir "$scratch/certbot/logs" --http-01-address 127.0.0.1 --http-01-port "$http_port"
}
# check ARGS...: karnovelt-deploy --check ARGS, its output in $run_out and
# $run_err, its status in $run_status.
check() { run_captured "$deploy" --check "$@"; }

name=www.karnovelt.test
keyset=$scratch/service/server.p15
mkdir -m 0755 "$scratch/service"
write_config "$name.conf" "$keyset"

# A first issuance: published, recorded, logged; the check says OK and its
# JSON carries the record, whose fingerprints and notAfter are the lineage's.
certbot_run certonly --server "$acme_url" --standalone --register-unsafely-without-email \
  --agree-tos --key-type rsa --rsa-key-size 2048 -d "$name" --deploy-hook "$deploy --certbot"
client_said "karnovelt-deploy: published $keyset for $name" || fatal "the first issuance failed:$(client_output)"
logged "$name: published $keyset"
record=$scratch/state/$name.json
[ "$(stat -c '%a %U' "$record")" = "644 root" ] || fail "the record has mode and owner $(stat -c '%a %U' "$record")"
[ "$(stat -c '%a %U' "$scratch/state")" = "755 root" ] || fail "the state directory has $(stat -c '%a %U' "$scratch/state")"
check
expect_run 0 "OK $name $keyset: published at *; expires at *, in [0-9]* days" "" "after the first issuance"
check --json "$name"
printf '%s' "$run_out" >"$scratch/check.json"
verdict=$(python3 "$here/check_json.py" "$scratch/check.json" "$record" 0 "$live/$name/cert.pem" \
  "$live/$name/fullchain.pem" "$live/$name/privkey.pem") || fail "--check --json after the first issuance: $verdict"
cp -p "$keyset" "$scratch/issued.p15"

# A renewal that deploys, then the keyset rewritten by hand with the one
# issued before: CRITICAL, changed outside karnovelt-deploy.
certbot_run renew --force-renewal --no-random-sleep-on-renew --cert-name "$name"
client_said "karnovelt-deploy: published $keyset for $name" || fatal "the renewal failed:$(client_output)"
cp -p "$keyset" "$scratch/renewed.p15"
cp "$live/$name/cert.pem" "$scratch/renewed-cert.pem"
cp "$scratch/issued.p15" "$keyset"
check "$name"
expect_run 2 "CRITICAL $name $keyset: changed outside karnovelt-deploy" "" "the keyset rewritten by hand"
cp -p "$scratch/renewed.p15" "$keyset"
check "$name"
expect_run 0 "OK $name $keyset: *" "" "the renewed keyset put back"

# A renewal whose deployment fails (karnovelt refuses a password file that
# others may read): CRITICAL, renewed but not deployed; the record says
# failed with karnovelt's line and keeps the keyset last published; the
# system log got the line that certbot -q would hide.
failure="karnovelt-deploy: $name: $keyset: karnovelt: failed during protected password input; no private data is printed."
chmod 0644 "$password_file"
certbot_run -q renew --force-renewal --no-random-sleep-on-renew --cert-name "$name"
logged "$name: failed: $failure"
check "$name"
expect_run 2 "CRITICAL $name $keyset: renewed but not deployed: the source holds a certificate valid from *; last attempt failed at *: ${failure%.}; *" \
  "" "the failed renewal"
python3 - "$record" "$failure" "$scratch/check.json" <<'PYTHON' || fail "the record after the failed renewal"
import json, sys
record, before = (json.load(open(p)) for p in (sys.argv[1], sys.argv[3]))
attempt = record["attempt"]
assert attempt["result"] == "failed" and attempt["line"] == sys.argv[2], attempt
assert record["published"] == before[0]["published"] or record["published"]["time"] > before[0]["published"]["time"]
PYTHON
cmp -s "$keyset" "$scratch/renewed.p15" || fail "the failed renewal changed the keyset"
chmod 0600 "$password_file"

# A certificate that expires within warn_days, made with openssl and given
# through the explicit form: WARNING.
soon=$scratch/soon
mkdir -m 0700 "$soon"
if ! openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=soon-ca -keyout "$soon/ca.key" \
  -out "$soon/ca.pem" -addext basicConstraints=critical,CA:TRUE 2>/dev/null ||
  ! openssl req -newkey rsa:2048 -nodes -subj /CN=soon.karnovelt.test -keyout "$soon/key.pem" \
    -out "$soon/req.pem" 2>/dev/null ||
  ! openssl x509 -req -in "$soon/req.pem" -CA "$soon/ca.pem" -CAkey "$soon/ca.key" -days 5 \
    -set_serial 7 -out "$soon/cert.pem" 2>/dev/null; then
  fatal "cannot make the short-lived certificate"
fi
cat "$soon/cert.pem" "$soon/ca.pem" >"$soon/fullchain.pem"
write_config soon.conf "$scratch/service/soon.p15"
run_captured "$deploy" --name soon --key "$soon/key.pem" --cert "$soon/fullchain.pem"
expect_run 0 "karnovelt-deploy: published $scratch/service/soon.p15 for soon" "" "the short-lived certificate"
check soon
expect_run 1 "WARNING soon $scratch/service/soon.p15: expires at *, in [45] days (warn_days 14)" "" \
  "the short-lived certificate"
# A refused configuration: UNKNOWN.
printf 'colour = blue\n' >"$KARNOVELT_DEPLOY_CONFIG_DIR/refused.conf"
chmod 0600 "$KARNOVELT_DEPLOY_CONFIG_DIR/refused.conf"
check refused
expect_run 3 "UNKNOWN refused: configuration refused: $KARNOVELT_DEPLOY_CONFIG_DIR/refused.conf*unknown key 'colour'*" \
  "" "the refused configuration"

# Every keyset at once, the worst first and deciding; with the textfile
# served by node-exporter.
textfile=$scratch/textfile
mkdir "$textfile"
check --metrics "$textfile/karnovelt.prom"
[ "$run_status" = 2 ] || fail "the whole check exited with $run_status"
order=$(cut -d' ' -f1,2 <<<"$run_out" | tr '\n' ',')
[ "$order" = "CRITICAL $name,UNKNOWN refused:,WARNING soon," ] || fail "the whole check's order: $order"
"$node_exporter" --web.listen-address="127.0.0.1:$exporter_port" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$textfile" >"$scratch/exporter.log" 2>&1 &
exporter_pid=$!
for _ in $(seq 100); do
  metrics=$(curl -s --max-time 2 "http://127.0.0.1:$exporter_port/metrics") && break
  kill -0 "$exporter_pid" 2>/dev/null || fatal "node-exporter stopped:"$'\n'"$(cat "$scratch/exporter.log")"
  sleep 0.1
done
[ -n "${metrics:-}" ] || fatal "node-exporter did not answer"
epoch() { date -u -d "$1" +%s; }
published_at=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["published"]["time"])' "$record")
not_after=$(openssl x509 -in "$scratch/renewed-cert.pem" -noout -enddate | cut -d= -f2)
soon_end=$(openssl x509 -in "$soon/cert.pem" -noout -enddate | cut -d= -f2)
expected_samples=(
  "karnovelt_keyset_state{keyset=\"$keyset\",name=\"$name\"} 2"
  "karnovelt_keyset_state{keyset=\"$scratch/service/soon.p15\",name=\"soon\"} 1"
  "karnovelt_keyset_state{keyset=\"\",name=\"refused\"} 3"
  "karnovelt_deploy_last_attempt_failed{keyset=\"$keyset\",name=\"$name\"} 1"
  "karnovelt_deploy_last_attempt_failed{keyset=\"$scratch/service/soon.p15\",name=\"soon\"} 0"
  "karnovelt_deploy_last_success_timestamp_seconds{keyset=\"$keyset\",name=\"$name\"} $(epoch "$published_at")"
  "karnovelt_keyset_not_after_seconds{keyset=\"$keyset\",name=\"$name\"} $(epoch "$not_after")"
  "karnovelt_keyset_not_after_seconds{keyset=\"$scratch/service/soon.p15\",name=\"soon\"} $(epoch "$soon_end")"
  "node_textfile_scrape_error 0"
)
# serves SERIES VALUE: node-exporter serves SERIES (with its labels) at VALUE,
# which it may write in floating point.
serves() {
  awk -v series="$1" -v value="$2" '
    substr($0, 1, length(series) + 1) == series " " { found = ($NF + 0 == value + 0) }
    END { exit !found }' <<<"$metrics"
}
for sample in "${expected_samples[@]}"; do
  serves "${sample% *}" "${sample##* }" ||
    fail "node-exporter does not serve '$sample':"$'\n'"$(grep -E 'karnovelt|textfile' <<<"$metrics")"
done
for family in karnovelt_keyset_not_after_seconds karnovelt_keyset_state \
  karnovelt_deploy_last_success_timestamp_seconds karnovelt_deploy_last_attempt_failed; do
  grep -q -x "# TYPE $family gauge" <<<"$metrics" || fail "node-exporter does not serve $family as a gauge"
done
kill "$exporter_pid" && wait "$exporter_pid" 2>/dev/null
exporter_pid=
stop_pebble
exit $status
