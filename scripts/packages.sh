# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the scripts: ensure_packages NAME... installs the Debian packages
# that are missing, with apt-get when running as root. Packages that ship a
# daemon (sshd, node-exporter) are installed without starting it: the tests
# start their own servers on loopback ports of their choosing. job_count
# prints how many jobs the scripts' builds, tests and lint may run at once.
ensure_packages() {
  local missing=()
  local name
  for name in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$name")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]} (run as root, or install them)" >&2
    return 1
  fi
  local policy=/usr/sbin/policy-rc.d placed=0 status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# No service starts while packages are installed.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    placed=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    status=$?
  if [ "$placed" -eq 1 ]; then
    rm -f "$policy"
  fi
  return "$status"
}

# job_count prints KARNOVELT_JOBS when it is set (a positive number), else the
# number of CPUs this process may run on (which taskset limits).
job_count() {
  local jobs=${KARNOVELT_JOBS:-}
  if [ -z "$jobs" ]; then
    nproc
  elif [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "$jobs"
  else
    echo "KARNOVELT_JOBS must be a positive number, not '$jobs'" >&2
    return 1
  fi
}
