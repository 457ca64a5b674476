#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# shellcheck source-path=SCRIPTDIR
# The Ansible module across a fleet of two hosts (127.0.0.1 and ::1, through
# the test's own sshd), with karnovelt-deploy as `cmake --install` puts it
# under a scratch prefix, the build's libcl.so and ansible-playbook: check
# mode, the first deployment, idempotence, a new certificate for one host,
# diff mode, a rotated password and a keyset changed outside, a
# configuration that karnovelt-deploy refuses, a refused password file on
# one host, content inputs at -vvv, and removal.
# Usage: fleet_test.sh COLLECTION_DIR PLAYBOOK KEYSET_CHECK LIBCL CMAKE BUILD_DIR
# FLEET_DEPLOY_PROGRAM, when set, names another karnovelt-deploy to run.
set -uo pipefail
collection_dir=$1 playbook=$2 keyset_check=$3 libcl_built=$4 cmake=$5 build=$6
here=$(dirname "$0")
# shellcheck source=fleet_lib.sh
. "$here/fleet_lib.sh"
fleet_start "$collection_dir"

deploy_program=${FLEET_DEPLOY_PROGRAM:-}
if [ -z "$deploy_program" ]; then
  log=$("$cmake" --install "$build" --prefix "$scratch/prefix" --component karnovelt 2>&1) ||
    fatal "cmake --install failed:"$'\n'"$log"
  deploy_program=$scratch/prefix/sbin/karnovelt-deploy
fi
[ -x "$deploy_program" ] || fatal "no karnovelt-deploy at $deploy_program"
# karnovelt-deploy trusts a library only where no other account can change
# it: a copy in scratch space, below directories only root may write.
mkdir -m 0755 "$scratch/lib"
cp "$libcl_built" "$scratch/lib/libcl.so"
chmod 0644 "$scratch/lib/libcl.so"
libcl=$scratch/lib/libcl.so
run=(-e "deploy_program=$deploy_program" -e "libcl=$libcl")

# The fleet's CA, and for each host a key, a certificate and a password
# file: PKCS#8 on 127.0.0.1, PKCS#1 on ::1.
ca=$scratch/ca
mkdir -m 0700 "$ca"
openssl req -x509 -newkey rsa:2048 -nodes -days 60 -subj "/CN=Fleet Test CA" \
  -keyout "$ca/key.pem" -out "$ca/cert.pem" 2>/dev/null || fatal "cannot make the CA"
# new_key DIR FORM: a fresh RSA key in DIR/key.pem, FORM pkcs8 or pkcs1.
new_key() {
  local args=()
  [ "$2" = pkcs1 ] && args=(-traditional)
  openssl genrsa "${args[@]}" -out "$1/key.pem" 2048 2>/dev/null || fatal "cannot make a key in $1"
  chmod 0600 "$1/key.pem"
}
serial=100
# issue DIR: a new certificate for DIR/key.pem, DIR/fullchain.pem its chain.
issue() {
  serial=$((serial + 1))
  openssl req -new -key "$1/key.pem" -subj "/CN=fleet-$serial.karnovelt.test" 2>/dev/null |
    openssl x509 -req -CA "$ca/cert.pem" -CAkey "$ca/key.pem" -set_serial "$serial" -days 45 \
      -out "$1/leaf.pem" 2>/dev/null || fatal "cannot issue a certificate in $1"
  cat "$1/leaf.pem" "$ca/cert.pem" >"$1/fullchain.pem"
}
# leaf_sha256 DIR: the SHA-256 of the DER of DIR's leaf certificate.
leaf_sha256() { openssl x509 -in "$1/leaf.pem" -outform DER | sha256sum | cut -d' ' -f1; }
# not_after DIR: the leaf's notAfter as RFC 3339.
not_after() { date -u -d "$(openssl x509 -in "$1/leaf.pem" -noout -enddate | cut -d= -f2)" +%Y-%m-%dT%H:%M:%SZ; }

v4=${host_dir[127.0.0.1]} v6=${host_dir[::1]}
# 127.0.0.1's key and chain are links into another directory, as certbot's
# live/ names are; issue writes through them.
mkdir -m 0700 "$v4/archive"
for name in key.pem fullchain.pem; do
  touch "$v4/archive/$name"
  ln -s "../archive/$name" "$v4/inputs/$name"
done
new_key "$v4/inputs" pkcs8
new_key "$v6/inputs" pkcs1
for dir in "$v4" "$v6"; do
  issue "$dir/inputs"
  printf 'fleet keyset password of %s %s\n' "$(basename "$dir")" "$(openssl rand -hex 8)" >"$dir/secrets/keyset.pass"
  chmod 0600 "$dir/secrets/keyset.pass"
done

# holds DIR [INPUTS]: DIR's keyset holds exactly the key and chain of INPUTS
# (default DIR/inputs).
holds() {
  local inputs=${2:-$1/inputs}
  "$keyset_check" "$1/service/server.p15" "$libcl" "service key" "$1/secrets/keyset.pass" \
    "$inputs/key.pem" "$inputs/fullchain.pem"
}
reloads() { [ -f "$1/reload.log" ] && wc -l <"$1/reload.log" || echo 0; }
# returned HOST: the module's state, notAfter and chain, as the play's debug
# task shows them for HOST.
returned() {
  grep -A2 -F "ok: [$1] => {" <<<"$play_out" | sed -n 's/^ *"msg": "returned \(.*\)"$/\1/p'
}
# expect_returned HOST DIR WHAT: HOST's task returned state 0 and DIR's
# leaf's notAfter and chain.
expect_returned() {
  local chain
  chain="$(leaf_sha256 "$2"),$(openssl x509 -in "$ca/cert.pem" -outform DER | sha256sum | cut -d' ' -f1)"
  [ "$(returned "$1")" = "state=0 not_after=$(not_after "$2") chain=$chain" ] ||
    fail "$3: $1 returned '$(returned "$1")'"
}

# --check first: both would change, nothing is written on either.
before_v4=$(tree "$v4") before_v6=$(tree "$v6")
play_expect "check mode" 0 1 1 "$playbook" --check "${run[@]}"
[ "$(tree "$v4")" = "$before_v4" ] || fail "check mode wrote on 127.0.0.1:"$'\n'"$(tree "$v4")"
[ "$(tree "$v6")" = "$before_v6" ] || fail "check mode wrote on ::1:"$'\n'"$(tree "$v6")"

# Apply: both deploy; each keyset holds its host's key and chain, with the
# owner and mode asked, the configuration is root's own, reload ran once.
play_expect "the first deployment" 0 1 1 "$playbook" "${run[@]}"
[ "$play_status" = 0 ] || exit 1
for host in "${hosts[@]}"; do
  dir=${host_dir[$host]}
  holds "$dir" || fail "after the first deployment the keyset of $host does not hold its inputs"
  [ "$(stat -c '%a %U:%G' "$dir/service/server.p15")" = "640 nobody:nogroup" ] ||
    fail "the keyset of $host has mode and owner $(stat -c '%a %U:%G' "$dir/service/server.p15")"
  [ "$(stat -c '%a %U %h' "$dir/deploy/server.conf")" = "600 root 1" ] ||
    fail "the configuration of $host is $(stat -c '%a %U %h' "$dir/deploy/server.conf")"
  [ -f "$dir/state/server.json" ] || fail "no record on $host"
  [ "$(reloads "$dir")" = 1 ] || fail "reload ran $(reloads "$dir") times on $host"
  [ "$(cd "$dir/service" && echo *)" = server.p15 ] || fail "beside the keyset of $host: $(ls -A "$dir/service")"
  expect_returned "$host" "$dir/inputs" "the first deployment"
  cp -p "$dir/service/server.p15" "$dir/../$(basename "$dir").first.p15"
done

# Apply again: nothing to do on either host, as the recap says.
play_expect "the second run" 0 0 0 "$playbook" "${run[@]}"
for host in "${hosts[@]}"; do
  dir=${host_dir[$host]}
  cmp -s "$dir/service/server.p15" "$dir/../$(basename "$dir").first.p15" ||
    fail "the second run replaced the keyset of $host"
  [ "$(reloads "$dir")" = 1 ] || fail "the second run reloaded $host"
  expect_returned "$host" "$dir/inputs" "the second run"
done

# A new certificate for ::1 alone: only ::1 deploys.
issue "$v6/inputs"
play_expect "a new certificate on ::1" 0 0 1 "$playbook" "${run[@]}"
holds "$v6" || fail "the keyset of ::1 does not hold the new certificate"
cmp -s "$v4/service/server.p15" "$scratch/hosts/v4.first.p15" || fail "the new certificate of ::1 replaced 127.0.0.1's keyset"
[ "$(reloads "$v4") $(reloads "$v6")" = "1 2" ] || fail "reloads after ::1's new certificate: $(reloads "$v4") $(reloads "$v6")"
expect_returned ::1 "$v6/inputs" "a new certificate on ::1"

# --diff: a new certificate for 127.0.0.1; its diff shows the leaf's
# fingerprint and notAfter before and after, the key's as it was.
old_leaf=$(leaf_sha256 "$v4/inputs") old_not_after=$(not_after "$v4/inputs")
public_key=$(openssl pkey -in "$v4/inputs/key.pem" -pubout -outform DER | sha256sum | cut -d' ' -f1)
sleep 1 # a notAfter one second later at least
issue "$v4/inputs"
play_expect "diff mode" 0 1 0 "$playbook" --diff "${run[@]}"
# The diff's lines without the JSON's commas.
diff_v4=$(sed -n "/^--- before: ${v4//\//\\/}\/service\/server.p15/,/^changed: \[127.0.0.1\]/{s/,\$//;p}" <<<"$play_out")
for line in "-        \"$old_leaf\"" "+        \"$(leaf_sha256 "$v4/inputs")\"" \
  "-    \"not_after\": \"$old_not_after\"" "+    \"not_after\": \"$(not_after "$v4/inputs")\"" \
  "     \"public_key_sha256\": \"$public_key\"" "     \"owner\": \"nobody:nogroup\"" "     \"mode\": \"0640\""; do
  grep -q -x -F -- "$line" <<<"$diff_v4" || fail "the diff of 127.0.0.1 has no line '$line':"$'\n'"$play_out"
done
grep -q -F -- "--- before: $v6/service/server.p15" <<<"$play_out" && fail "diff mode shows a diff for ::1, which has nothing to do"
holds "$v4" || fail "the keyset of 127.0.0.1 does not hold the certificate of the diff run"

# Two keysets that their records no longer describe: 127.0.0.1's password
# file holds a new password, so its keyset does not open; on ::1 the keyset
# of the first deployment is put back over the current one. Both are made
# again from the same inputs, and a run after that has nothing to do.
printf 'rotated keyset password %s\n' "$(openssl rand -hex 8)" >"$v4/secrets/keyset.pass"
cp -p "$scratch/hosts/v6.first.p15" "$v6/service/server.p15"
play_expect "a rotated password and a keyset changed outside" 0 1 1 "$playbook" "${run[@]}"
holds "$v4" || fail "the keyset of 127.0.0.1 does not open with the rotated password"
holds "$v6" || fail "the keyset of ::1 changed outside does not hold its inputs again"
[ "$(reloads "$v4") $(reloads "$v6")" = "3 3" ] ||
  fail "reloads after the rotated password and the keyset changed outside: $(reloads "$v4") $(reloads "$v6")"
play_expect "the run after the keysets were made again" 0 0 0 "$playbook" "${run[@]}"

# A configuration that karnovelt-deploy refuses (a library that does not
# exist): its test run fails on both hosts, and the configuration, the
# keyset and the record in place stay as they were.
for dir in "$v4" "$v6"; do
  cp -p "$dir/deploy/server.conf" "$dir/service/server.p15" "$dir/state/server.json" "$dir/.."
  mv "$dir/../server.conf" "$dir/../$(basename "$dir").conf"
  mv "$dir/../server.p15" "$dir/../$(basename "$dir").p15"
  mv "$dir/../server.json" "$dir/../$(basename "$dir").json"
done
play_expect "a refused configuration" 2 0 0 "$playbook" "${run[@]}" -e "libcl=$scratch/lib/missing.so"
expect_recap "a refused configuration" failed 1 1
grep -q '^fatal: \[::1\]: FAILED! => .*"msg": "the new configuration does not pass [^"]* --test: karnovelt-deploy: [^"]*missing\.so' \
  <<<"$play_out" || fail "the task of ::1 does not fail with the test run's line:"$'\n'"$play_out"
for dir in "$v4" "$v6"; do
  for file in deploy/server.conf service/server.p15 state/server.json; do
    cmp -s "$dir/$file" "$dir/../$(basename "$dir").${file##*.}" || fail "the refused configuration changed $file in $dir"
  done
done
[ "$(reloads "$v4") $(reloads "$v6")" = "3 3" ] || fail "a host reloaded after the refused configuration"

# A password file that karnovelt refuses (0644) on ::1, while both have a
# new certificate: ::1 fails with karnovelt's line and keeps its keyset,
# 127.0.0.1 deploys.
cp -p "$v6/service/server.p15" "$scratch/v6.before-refusal.p15"
chmod 0644 "$v6/secrets/keyset.pass"
issue "$v4/inputs"
issue "$v6/inputs"
play_expect "the refused password file" 2 1 0 "$playbook" "${run[@]}"
expect_recap "the refused password file" failed 0 1
grep -q '^fatal: \[::1\]: FAILED! => .*"msg": "[^"]*karnovelt: failed during protected password input; no private data is printed\.' \
  <<<"$play_out" || fail "the task of ::1 does not fail with karnovelt's line:"$'\n'"$play_out"
cmp -s "$v6/service/server.p15" "$scratch/v6.before-refusal.p15" || fail "the refused password file changed the keyset of ::1"
[ "$(cd "$v6/service" && echo *)" = server.p15 ] || fail "the refusal left beside the keyset of ::1: $(ls -A "$v6/service")"
[ "$(reloads "$v6")" = 3 ] || fail "::1 reloaded after the refusal"
holds "$v4" || fail "127.0.0.1 did not deploy beside the refusal on ::1"
chmod 0600 "$v6/secrets/keyset.pass"

# Content inputs at -vvv: new keys and chains from the controller. Neither
# host's output nor any file left on either host holds the key's base64
# lines, d, p, q or a password.
new_key "${content_dir[127.0.0.1]}" pkcs8
new_key "${content_dir[::1]}" pkcs1
issue "${content_dir[127.0.0.1]}"
issue "${content_dir[::1]}"
play_expect "the content inputs" 0 1 1 "$playbook" -vvv -e use_content=true "${run[@]}"
printf '%s\n' "$play_out" >"$scratch/content-play.out"
for host in "${hosts[@]}"; do
  holds "${host_dir[$host]}" "${content_dir[$host]}" || fail "the keyset of $host does not hold the content inputs"
  [ -z "$(find "${host_dir[$host]}/remote-tmp" -mindepth 1)" ] || fail "left in the temporary directory of $host: $(find "${host_dir[$host]}/remote-tmp" -mindepth 1)"
done
/usr/bin/python3 "$here/secret_scan.py" --key "${content_dir[127.0.0.1]}/key.pem" --key "${content_dir[::1]}/key.pem" \
  --password-file "$v4/secrets/keyset.pass" --password-file "$v6/secrets/keyset.pass" \
  --exclude "$scratch/controller" --exclude "$v4/secrets/keyset.pass" --exclude "$v6/secrets/keyset.pass" \
  "$scratch" || fail "a secret of the content inputs is left in the output or on a host"

# state: absent removes the keyset, the configuration and the record; run
# again, it has nothing to do.
play_expect "state absent" 0 1 1 "$playbook" -e keyset_state=absent "${run[@]}"
for host in "${hosts[@]}"; do
  dir=${host_dir[$host]}
  for gone in service/server.p15 deploy/server.conf state/server.json; do
    [ ! -e "$dir/$gone" ] || fail "state absent left $gone on $host"
  done
  [ -z "$(ls -A "$dir/service")" ] || fail "state absent left beside the keyset of $host: $(ls -A "$dir/service")"
done
play_expect "state absent again" 0 0 0 "$playbook" -e keyset_state=absent "${run[@]}"

exit "$status"
