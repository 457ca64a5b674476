#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# shellcheck source-path=SCRIPTDIR
# The fleet itself, without karnovelt-deploy: Ansible reaches both hosts
# through the test's sshd, and the module, run on each over SSH, works in the
# directories that the play's environment names for that host. The rows
# remove a deployment (state: absent), which needs no deploy program.
# Usage: harness_test.sh COLLECTION_DIR PLAYBOOK
set -uo pipefail
collection_dir=$1 playbook=$2
# shellcheck source=fleet_lib.sh
. "$(dirname "$0")/fleet_lib.sh"
fleet_start "$collection_dir"

play_out=$(timeout 120 ansible all -m ping 2>&1)
for host in "${hosts[@]}"; do
  grep -q -F "$host | SUCCESS" <<<"$play_out" || fail "ansible does not reach $host:"$'\n'"$play_out"
done

# Both through SSH, neither as Ansible's implicit local connection.
for address in 127.0.0.1 ::1; do
  grep -q "Accepted publickey for root from $address port" "$scratch/ssh/sshd.log" ||
    fail "no SSH login from $address:"$'\n'"$(cat "$scratch/ssh/sshd.log")"
done

# A deployment named "fleet-test" on each host, in that host's directories
# only: 127.0.0.1 has all three files, ::1 only its record.
v4=${host_dir[127.0.0.1]} v6=${host_dir[::1]}
mkdir -m 0755 "$v4/deploy" "$v4/state" "$v6/deploy" "$v6/state"
echo keyset >"$v4/service/fleet-test.p15"
echo "keyset = $v4/service/fleet-test.p15" >"$v4/deploy/fleet-test.conf"
echo '{}' >"$v4/state/fleet-test.json"
echo '{}' >"$v6/state/fleet-test.json"
before_v4=$(tree "$v4") before_v6=$(tree "$v6")

absent=(-e keyset_state=absent -e keyset_name=fleet-test.p15)
play_expect "check mode of state absent" 0 1 1 "$playbook" --check "${absent[@]}"
[ "$(tree "$v4")" = "$before_v4" ] || fail "check mode changed 127.0.0.1: $(tree "$v4")"
[ "$(tree "$v6")" = "$before_v6" ] || fail "check mode changed ::1: $(tree "$v6")"

play_expect "state absent" 0 1 1 "$playbook" --diff "${absent[@]}"
grep -q -x -F -- "-the configuration exists" <<<"$play_out" || fail "the diff does not show the configuration going:"$'\n'"$play_out"
expected="deploy d 4096 755
secrets d 4096 700
inputs d 4096 700
lock d 4096 700
service d 4096 755
state d 4096 755"
[ "$(tree "$v4")" = "$(sort <<<"$expected")" ] || fail "state absent left on 127.0.0.1: $(tree "$v4")"
[ "$(tree "$v6")" = "$(sort <<<"$expected")" ] || fail "state absent left on ::1: $(tree "$v6")"

play_expect "state absent again" 0 0 0 "$playbook" "${absent[@]}"

exit "$status"
