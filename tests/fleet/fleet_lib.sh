# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# shellcheck disable=SC2034 # status, play_status and the like are read by the tests
# Sourced by the fleet tests: a fleet of two hosts, 127.0.0.1 and ::1, both
# reached through an sshd of the test's own on one free loopback port, with
# ansible-playbook driving them from a configuration and inventory in scratch
# space. Each host has its own directory tree (its keysets, configuration,
# records, inputs and Ansible's remote temporary directory), named by host
# variables, so that one play deploys across hosts as it would across a fleet.
#
# fleet_start COLLECTION_DIR sets $scratch, installs the collection as
# ansible-galaxy builds it and starts sshd; fleet_stop (run on EXIT) stops
# sshd by its process id and removes $scratch.

status=0
fail() { echo "FAIL: $*" >&2; status=1; }
fatal() { echo "FAIL: $*" >&2; exit 1; }

scratch=
sshd_pid=
# The hosts as the inventory names them, and the scratch directory of each.
hosts=(127.0.0.1 ::1)
declare -A host_dir
# Per host, the controller's directory of the PEM texts that content inputs
# read (the controller is this machine too, but none of it is on a host).
declare -A content_dir

# shellcheck disable=SC2317 # run by the trap
fleet_stop() {
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null
    wait "$sshd_pid" 2>/dev/null
    sshd_pid=
  fi
  if [ -n "$scratch" ]; then
    rm -rf "$scratch"
  fi
}

# free_port: a TCP port free on both 127.0.0.1 and ::1.
free_port() {
  /usr/bin/python3 -c '
import socket
for _ in range(100):
    v6 = socket.socket(socket.AF_INET6)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    v6.bind(("::1", 0))
    port = v6.getsockname()[1]
    v4 = socket.socket()
    try:
        v4.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break'
}

start_sshd() {
  local ssh=$scratch/ssh
  mkdir -m 0700 "$ssh"
  ssh-keygen -q -t ed25519 -N '' -C fleet-host -f "$ssh/host_key" || fatal "cannot make the host key"
  ssh-keygen -q -t ed25519 -N '' -C fleet-client -f "$ssh/client_key" || fatal "cannot make the client key"
  cp "$ssh/client_key.pub" "$ssh/authorized_keys"
  port=$(free_port)
  [ -n "$port" ] || fatal "no free port on both loopback addresses"
  cat >"$ssh/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
ListenAddress ::1
HostKey $ssh/host_key
PidFile none
AuthorizedKeysFile $ssh/authorized_keys
# The files are in scratch space under /tmp, which others may write (sticky).
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowUsers root
PermitUserEnvironment no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
PrintMotd no
LogLevel VERBOSE
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
  # sshd's privilege separation needs its empty directory, which the
  # package's service unit would make.
  [ -d /run/sshd ] || mkdir -m 0755 /run/sshd || fatal "cannot make /run/sshd"
  /usr/sbin/sshd -t -f "$ssh/sshd_config" 2>"$ssh/check.log" ||
    fatal "sshd refuses its configuration:"$'\n'"$(cat "$ssh/check.log")"
  /usr/sbin/sshd -D -f "$ssh/sshd_config" -E "$ssh/sshd.log" &
  sshd_pid=$!
  local _
  for _ in $(seq 100); do
    if grep -q "Server listening on 127.0.0.1 port $port" "$ssh/sshd.log" 2>/dev/null &&
      grep -q "Server listening on ::1 port $port" "$ssh/sshd.log"; then
      break
    fi
    kill -0 "$sshd_pid" 2>/dev/null || fatal "sshd stopped:"$'\n'"$(cat "$ssh/sshd.log")"
    sleep 0.1
  done
  grep -q "Server listening on ::1 port $port" "$ssh/sshd.log" ||
    fatal "sshd does not listen on both addresses:"$'\n'"$(cat "$ssh/sshd.log")"
  local host_key
  host_key=$(cut -d' ' -f1,2 "$ssh/host_key.pub")
  printf '[127.0.0.1]:%s %s\n[::1]:%s %s\n' "$port" "$host_key" "$port" "$host_key" >"$ssh/known_hosts"
}

# install_collection COLLECTION_DIR: the collection's archive, built into
# scratch space and installed where the configuration's collections_path
# points.
install_collection() {
  local log archive
  log=$(ansible-galaxy collection build "$1" --output-path "$scratch/ansible/build" 2>&1) ||
    fatal "ansible-galaxy cannot build the collection:"$'\n'"$log"
  archive=("$scratch"/ansible/build/karnovelt-deploy-*.tar.gz)
  log=$(ansible-galaxy collection install --offline -p "$scratch/ansible/collections" "${archive[0]}" 2>&1) ||
    fatal "ansible-galaxy cannot install the collection:"$'\n'"$log"
}

# write_ansible: ansible's configuration and the inventory.
write_ansible() {
  local ssh=$scratch/ssh
  mkdir -m 0700 "$scratch/ansible" "$scratch/ansible/home" "$scratch/ansible/local"
  cat >"$scratch/ansible/ansible.cfg" <<EOF
[defaults]
inventory = $scratch/ansible/inventory.yml
collections_path = $scratch/ansible/collections
local_tmp = $scratch/ansible/local
host_key_checking = True
interpreter_python = /usr/bin/python3
retry_files_enabled = False
no_target_syslog = True
forks = 2
timeout = 30

[ssh_connection]
ssh_args = -F /dev/null -o UserKnownHostsFile=$ssh/known_hosts -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes -o ControlMaster=no
pipelining = False
EOF
  {
    echo "all:"
    echo "  vars:"
    echo "    ansible_port: $port"
    echo "    ansible_user: root"
    echo "    ansible_ssh_private_key_file: $ssh/client_key"
    echo "  hosts:"
    local host dir
    for host in "${hosts[@]}"; do
      dir=${host_dir[$host]}
      echo "    \"$host\":"
      echo "      host_root: $dir"
      echo "      ansible_remote_tmp: $dir/remote-tmp"
      echo "      keyset_dir: $dir/service"
      echo "      config_dir: $dir/deploy"
      echo "      state_dir: $dir/state"
      echo "      lock_dir: $dir/lock"
      echo "      input_dir: $dir/inputs"
      echo "      password_file: $dir/secrets/keyset.pass"
      echo "      content_dir: ${content_dir[$host]}"
    done
  } >"$scratch/ansible/inventory.yml"
  export ANSIBLE_CONFIG=$scratch/ansible/ansible.cfg ANSIBLE_HOME=$scratch/ansible/home
  export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 PYTHONWARNINGS=ignore
}

fleet_start() {
  for tool in /usr/sbin/sshd ssh ssh-keygen ansible ansible-playbook openssl; do
    command -v "$tool" >/dev/null || fatal "$tool is not installed"
  done
  scratch=$(mktemp -d)
  trap fleet_stop EXIT
  host_dir[127.0.0.1]=$scratch/hosts/v4
  host_dir[::1]=$scratch/hosts/v6
  content_dir[127.0.0.1]=$scratch/controller/v4
  content_dir[::1]=$scratch/controller/v6
  local host
  for host in "${hosts[@]}"; do
    mkdir -p "${host_dir[$host]}"
    mkdir -m 0700 "${host_dir[$host]}/remote-tmp" "${host_dir[$host]}/secrets" \
      "${host_dir[$host]}/inputs" "${host_dir[$host]}/lock"
    mkdir -m 0755 "${host_dir[$host]}/service"
    mkdir -p "${content_dir[$host]}"
    chmod 0700 "${content_dir[$host]}"
  done
  start_sshd
  write_ansible
  install_collection "$1"
}

# play ARGS...: ansible-playbook with its output in $play_out and its exit
# status in $play_status.
play() {
  play_out=$(timeout 300 ansible-playbook "$@" 2>&1)
  play_status=$?
}

# recap HOST FIELD: the number the last play's recap gives HOST for FIELD
# (ok, changed, failed, ...); empty when the recap has no line for HOST.
recap() {
  awk -v host="$1" -v field="$2" '
    /^PLAY RECAP/ { in_recap = 1; next }
    in_recap && $1 == host && $2 == ":" {
      for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == field) print kv[2] }
    }' <<<"$play_out"
}

# expect_recap WHAT FIELD V4 V6: the last play gave 127.0.0.1 and ::1 these
# numbers for FIELD.
expect_recap() {
  local v4 v6
  v4=$(recap 127.0.0.1 "$2") v6=$(recap ::1 "$2")
  if [ "$v4" != "$3" ] || [ "$v6" != "$4" ]; then
    fail "$1: $2 is '$v4' on 127.0.0.1 and '$v6' on ::1, not $3 and $4:"$'\n'"$play_out"
  fi
}

# play_expect WHAT STATUS V4 V6 ARGS...: the play with ARGS must exit with
# STATUS, report V4 and V6 tasks changed on 127.0.0.1 and ::1, and warn of
# nothing.
play_expect() {
  local what=$1 expected=$2 v4=$3 v6=$4
  shift 4
  play "$@"
  [ "$play_status" = "$expected" ] || fail "$what: ansible-playbook exited with $play_status:"$'\n'"$play_out"
  expect_recap "$what" changed "$v4" "$v6"
  [ -z "$(warnings)" ] || fail "$what: warnings:"$'\n'"$play_out"
}

# warnings: the [WARNING] lines of the last play, except Ansible's own about
# the inventory's two localhost-like names, which the fleet has on purpose.
warnings() {
  grep -F '[WARNING]' <<<"$play_out" | grep -v -F 'A duplicate localhost-like entry was found (::1)'
}

# tree DIR: every entry below DIR with its type, size and mode, except
# Ansible's remote temporary directory, which must be empty.
tree() {
  find "$1" -mindepth 1 -path "$1/remote-tmp" -prune -o -printf '%P %y %s %m\n' | sort
  find "$1/remote-tmp" -mindepth 1 -printf 'left in remote-tmp: %P\n'
}
