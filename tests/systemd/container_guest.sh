#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Run as root inside the booted container by container_test.sh. The package
# installed, both services are scored by `systemd-analyze security` as
# installed; then, with the stand-in library and a certbot-like lineage made
# with openssl, karnovelt-deploy@NAME.service is shown to be held by its
# sandbox (a keyset's directory that no drop-in names is read-only, and a
# reload cannot reach PID 1), then, with the drop-ins that karnovelt-deploy(8)
# documents, started by its path unit when the lineage is renewed: the keyset
# published, the service reloaded, the record written and the line in the
# system log. karnovelt-check.service then passes without node-exporter's
# textfile directory and writes the textfile once it exists.
# Usage: container_guest.sh DEB LIBCL
set -uo pipefail
deb=$1 libcl=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
fatal() { echo "FAIL: $*" >&2; exit 1; }

dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || fatal "dpkg -i failed:"$'\n'"$(cat /tmp/dpkg.log)"
systemctl daemon-reload

name=www.karnovelt.test
check=karnovelt-check.service deploy=karnovelt-deploy@$name.service
path=karnovelt-deploy@$name.path

# exposure UNIT LIMIT: systemd-analyze security rates UNIT at LIMIT or below.
exposure() {
  local report score
  report=$(systemd-analyze security --no-pager "$1" 2>&1)
  score=$(awk -v unit="$1:" '$0 ~ /Overall exposure level for/ {
      for (i = 1; i < NF; i++) if ($i == unit) print $(i + 1) }' <<<"$report")
  echo "systemd-analyze security: $1 $score (at most $2)"
  awk -v score="$score" -v limit="$2" 'BEGIN { exit !(score != "" && score + 0 <= limit + 0) }' ||
    fail "$1 is exposed at '$score', above $2:"$'\n'"$report"
}
exposure "$check" 1.5
exposure "$deploy" 3.0
# start UNIT: UNIT started; its status, given at most two minutes.
start() {
  timeout 120 systemctl start "$1" 2>/dev/null
  local started=$?
  [ $started != 124 ] || fail "$1 did not finish in two minutes"
  return $started
}

# journal UNIT PATTERN: a message of UNIT in the journal matches PATTERN.
journal() {
  local line
  while IFS= read -r line; do
    # shellcheck disable=SC2053
    [[ $line == $2 ]] && return 0
  done < <(journalctl --no-pager -o cat -u "$1")
  return 1
}
# logged MESSAGE COUNT: karnovelt-deploy logged COUNT messages through
# syslog(3) that begin with MESSAGE.
logged() {
  local count
  for _ in $(seq 50); do
    count=$(journalctl --no-pager -o cat -t karnovelt-deploy _TRANSPORT=syslog |
      awk -v m="$1" 'substr($0, 1, length(m)) == m { n++ } END { print n + 0 }')
    [ "$count" = "$2" ] && return 0
    sleep 0.1
  done
  fail "the system log has '$1' $count times, not $2:"$'\n'"$(journalctl --no-pager -t karnovelt-deploy)"
}

# A certbot-like lineage, made with openssl: the live directory's links
# point into the archive. certbot renews in one process, in this order:
# the new version's files in the archive, recovery links previous_*.pem
# beside the live ones, each live link removed and made again pointing at
# the new version (fullchain.pem last), the recovery links removed. A
# renewal here does the same, with perl, and holds the recovery links for a
# second as a slow renewal might.
archive=/etc/letsencrypt/archive/$name live=/etc/letsencrypt/live/$name
mkdir -m 0700 /etc/letsencrypt /etc/letsencrypt/archive /etc/letsencrypt/live "$archive" "$live"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=karnovelt-test-ca \
  -addext basicConstraints=critical,CA:TRUE -keyout /root/ca.key -out /root/ca.pem 2>/dev/null ||
  fatal "cannot make the test CA"
# issue N: version N of the lineage in its archive.
issue() {
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$archive/privkey$1.pem" \
    -out /root/req.pem 2>/dev/null ||
    fatal "cannot make the key of version $1"
  openssl x509 -req -in /root/req.pem -CA /root/ca.pem -CAkey /root/ca.key -days 90 \
    -set_serial "$1" -out "$archive/cert$1.pem" 2>/dev/null ||
    fatal "cannot issue version $1 of the lineage"
  cp /root/ca.pem "$archive/chain$1.pem"
  cat "$archive/cert$1.pem" /root/ca.pem >"$archive/fullchain$1.pem"
}
# renew N: version N issued, and the live links pointed at it.
renew() {
  issue "$1"
  perl -e '
    my ($live, $name, $version) = @ARGV;
    my @kinds = qw(cert privkey chain fullchain);
    for (@kinds) { symlink(readlink("$live/$_.pem"), "$live/previous_$_.pem") or die "$_: $!" }
    select(undef, undef, undef, 1);
    for (@kinds) {
      unlink("$live/$_.pem") or die "$_: $!";
      symlink("../../archive/$name/$_$version.pem", "$live/$_.pem") or die "$_: $!";
    }
    for (@kinds) { unlink("$live/previous_$_.pem") or die "$_: $!" }' "$live" "$name" "$1" ||
    fatal "cannot renew to version $1"
}
issue 1
for file in cert privkey chain fullchain; do
  ln -s "../../archive/$name/${file}1.pem" "$live/$file.pem"
done

# The service: its keyset owned by its own account, with a password file
# only that account may read; a reload through systemd.
keysets=/srv/keysets keyset=/srv/keysets/www.p15
mkdir -m 0755 "$keysets"
mkdir -m 0700 /etc/karnovelt/secrets
printf 'keyset password\n' >/etc/karnovelt/secrets/www.pass
chown nobody:nogroup /etc/karnovelt/secrets/www.pass
chmod 0600 /etc/karnovelt/secrets/www.pass
install -D -m 0644 "$libcl" /usr/local/lib/karnovelt/libcl.so
cat >/etc/systemd/system/karnovelt-test-server.service <<'EOF'
[Service]
ExecStart=/bin/sleep infinity
ExecReload=/bin/sh -c 'echo reloaded >>/var/tmp/karnovelt-test-server.reloads'
EOF
cat >"/etc/karnovelt/deploy/$name.conf" <<EOF
keyset = $keyset
label = www
password_file = /etc/karnovelt/secrets/www.pass
library = /usr/local/lib/karnovelt/libcl.so
owner = nobody:nogroup
mode = 0640
reload = systemctl reload karnovelt-test-server.service
EOF
chmod 0600 "/etc/karnovelt/deploy/$name.conf"
systemctl daemon-reload
systemctl start karnovelt-test-server.service || fatal "the test server does not start"
reload_log=/var/tmp/karnovelt-test-server.reloads
: >"$reload_log"
reloads() { grep -c reloaded "$reload_log"; }

# Without a drop-in, the keyset's directory is read-only to the deployment.
systemctl enable --quiet --now "$path" || fail "$path cannot be enabled"
start "$deploy" && fail "$deploy wrote into $keysets that no drop-in names"
[ -e "$keyset" ] && fail "the deployment without a drop-in made $keyset"
journal "$deploy" "karnovelt-deploy: *$keysets*Read-only file system*" ||
  fail "the refused deployment does not say why:"$'\n'"$(journalctl --no-pager -o cat -u "$deploy")"

# With the keysets' drop-in, the keyset is published; the reload, which
# cannot reach PID 1 from the sandbox, fails, and so does the unit.
drop_ins=/etc/systemd/system/karnovelt-deploy@.service.d
mkdir -p "$drop_ins"
printf '[Service]\nReadWritePaths=%s\n' "$keysets" >"$drop_ins/keysets.conf"
systemctl daemon-reload
start "$deploy" && fail "a reload reached PID 1 from the sandbox"
[ -f "$keyset" ] || fail "the deployment with the keysets' drop-in did not publish $keyset"
[ "$(reloads)" = 0 ] || fail "the server was reloaded from the sandbox"
journal "$deploy" "karnovelt-deploy: *$keyset*reload exited with status 1*" ||
  fail "the deployment does not say that the reload failed"
logged "$name: published $keyset" 1

# With the reload's drop-in too, a renewal starts the deployment through
# the path unit, which publishes, reloads and records.
printf '[Service]\nBindReadOnlyPaths=/run/systemd/system /run/systemd/private\n' \
  >"$drop_ins/reload.conf"
systemctl daemon-reload
before=$(systemctl show -P InvocationID "$deploy")
renew 2
for _ in $(seq 300); do
  invocation=$(systemctl show -P InvocationID "$deploy")
  active=$(systemctl show -P ActiveState "$deploy")
  [ "$invocation" != "$before" ] && [ "$active" != activating ] && break
  sleep 0.1
done
result=$(systemctl show -P Result "$deploy")
[ "$invocation" != "$before" ] || fail "the renewal did not start $deploy"
[ "$active/$result" = inactive/success ] ||
  fail "$deploy after the renewal: $active, $result:"$'\n'"$(journalctl --no-pager -o cat -u "$deploy")"
journal "$deploy" "karnovelt-deploy: published $keyset for $name" || fail "$deploy printed no line"
logged "$name: published $keyset" 2
[ "$(reloads)" = 1 ] || fail "the server was reloaded $(reloads) times, not once"
[ "$(stat -c '%U:%G %a' "$keyset")" = "nobody:nogroup 640" ] ||
  fail "the keyset is $(stat -c '%U:%G %a' "$keyset")"
record=/var/lib/karnovelt/deploy/$name.json
[ "$(stat -c '%U %a' "$record" 2>&1)" = "root 644" ] || fail "the record: $(stat -c '%U %a' "$record" 2>&1)"

# The check, on a host without node-exporter: OK (the keyset opens, and
# holds the renewed chain), and no textfile.
textfiles=/var/lib/prometheus/node-exporter
start "$check" ||
  fail "$check failed without $textfiles:"$'\n'"$(journalctl --no-pager -o cat -u "$check")"
journal "$check" "OK $name $keyset: published at *" || fail "$check did not say OK"
[ -e "$textfiles" ] && fail "$check made $textfiles"
# And with it: the textfile too.
mkdir -p "$textfiles"
start "$check" ||
  fail "$check failed with $textfiles:"$'\n'"$(journalctl --no-pager -o cat -u "$check")"
grep -q -x -F "karnovelt_keyset_state{name=\"$name\",keyset=\"$keyset\"} 0" "$textfiles/karnovelt.prom" ||
  fail "the textfile: $(cat "$textfiles/karnovelt.prom" 2>&1)"
if ! systemctl enable --quiet --now karnovelt-check.timer ||
  ! systemctl is-active --quiet karnovelt-check.timer; then
  fail "karnovelt-check.timer is not active once enabled"
fi
exit $status
