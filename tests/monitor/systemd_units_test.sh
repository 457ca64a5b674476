#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The systemd units as `cmake --install` puts them in place: installed under
# DESTDIR in a scratch root, beside copies of the system's own units and
# shell, so that `systemd-analyze verify --root` finds what they name
# (karnovelt-deploy, /bin/sh, its manual page, the targets) where the
# configured paths say; it must accept each unit, and an instance of the
# templates, without a word. `systemd-analyze security --offline` must rate
# the check at an exposure of 1.5 at most and a deployment at 3.0 (the
# container test rates them again under a running systemd). Then the
# settings the units promise, line by line.
# Usage: systemd_units_test.sh CMAKE BUILD_DIR INSTALL_PREFIX
set -uo pipefail
cmake=$1 build=$2 prefix=$3
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
fatal() { echo "FAIL: $*" >&2; exit 1; }

command -v systemd-analyze >/dev/null || fatal "systemd-analyze is not installed"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
log=$(DESTDIR=$root "$cmake" --install "$build" --component karnovelt 2>&1) ||
  fatal "cmake --install failed:"$'\n'"$log"
mkdir -p "$root/usr/lib/systemd" "$root/bin"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/" || fatal "cannot copy the system's units"
cp -L /bin/sh "$root/bin/sh" || fatal "cannot copy the shell"
units=$prefix/lib/systemd/system
[ -d "$root$units" ] || fatal "no $units in the installed tree"

installed=$(cd "$root$units" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[ "$installed" = "karnovelt-check.service karnovelt-check.timer karnovelt-deploy@.path karnovelt-deploy@.service " ] ||
  fail "installed units: $installed"

for unit in karnovelt-check.service karnovelt-check.timer karnovelt-deploy@.service \
  karnovelt-deploy@.path karnovelt-deploy@www.example.org.service karnovelt-deploy@www.example.org.path; do
  report=$(MANPATH=$root$prefix/share/man systemd-analyze verify --root="$root" "$units/$unit" 2>&1)
  verified=$?
  if [ "$verified" != 0 ] || [ -n "$report" ]; then
    fail "systemd-analyze verify $unit: status $verified: $report"
  fi
done

# exposure UNIT LIMIT: systemd-analyze security rates UNIT at LIMIT or below.
exposure() {
  local report
  report=$(systemd-analyze security --offline=yes --root="$root" --threshold="${2/./}" \
    "$units/$1" 2>&1) || fail "systemd-analyze security rates $1 above $2:"$'\n'"$report"
}
exposure karnovelt-check.service 1.5
exposure karnovelt-deploy@www.example.org.service 3.0

# has UNIT LINE...: each LINE is a line of the installed UNIT.
has() {
  local unit=$1 line
  shift
  for line in "$@"; do
    grep -q -x -F -- "$line" "$root$units/$unit" || fail "$unit has no line '$line'"
  done
}
sandbox=("NoNewPrivileges=yes" "PrivateTmp=yes" "ProtectSystem=strict" "PrivateNetwork=yes"
  "TemporaryFileSystem=/run:ro")
has karnovelt-check.service "${sandbox[@]}" "CapabilityBoundingSet=CAP_DAC_READ_SEARCH" \
  "ReadWritePaths=-/var/lib/prometheus/node-exporter" \
  "  exec $prefix/sbin/karnovelt-deploy --check \\" \
  "  exec $prefix/sbin/karnovelt-deploy --check'"
has karnovelt-check.timer "OnCalendar=hourly" "RandomizedDelaySec=30min" "WantedBy=timers.target"
has karnovelt-deploy@.service "${sandbox[@]}" \
  "CapabilityBoundingSet=CAP_DAC_READ_SEARCH CAP_CHOWN CAP_FOWNER" \
  "StateDirectory=karnovelt/deploy" "RuntimeDirectory=karnovelt" "BindPaths=/run/karnovelt" \
  "Environment=RENEWED_LINEAGE=/etc/letsencrypt/live/%i" "ExecStart=$prefix/sbin/karnovelt-deploy --certbot"
has karnovelt-deploy@.path "PathChanged=/etc/letsencrypt/live/%i" "Unit=karnovelt-deploy@%i.service"

# An install under another prefix names its own program.
log=$("$cmake" --install "$build" --component karnovelt --prefix "$scratch/other" 2>&1) ||
  fatal "cmake --install --prefix failed:"$'\n'"$log"
grep -q -x -F "ExecStart=$scratch/other/sbin/karnovelt-deploy --certbot" \
  "$scratch/other/lib/systemd/system/karnovelt-deploy@.service" ||
  fail "an install under $scratch/other names another program: $(grep ExecStart "$scratch/other/lib/systemd/system/karnovelt-deploy@.service")"

# A unit with a setting systemd does not know is not accepted.
sed 's/^PrivateTmp=yes$/PrivateTemp=yes/' "$root$units/karnovelt-check.service" >"$root$units/broken.service"
report=$(MANPATH=$root$prefix/share/man systemd-analyze verify --root="$root" "$units/broken.service" 2>&1)
[ -n "$report" ] || fail "a misspelt setting passes unnoticed"
exit $status
