#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The systemd units under a real systemd: a minimal Debian 12 root made with
# debootstrap (cached under CACHE_DIR, so that later runs and other build
# trees reuse it untouched), booted with systemd-nspawn on an overlay of it
# in scratch space, with no network; the Debian package that make_package.sh
# made installed inside, and container_guest.sh run there with the stand-in
# library of the package's build. Everything is mounted in a mount namespace of the
# test's own, which ends with it; the container is stopped by its process
# id. A machine that cannot make or boot such a container is reported and
# the test skipped.
# Usage: container_test.sh PACKAGE_DIR LIBCL CACHE_DIR
set -uo pipefail
skip_status=77
skip() {
  echo "SKIP: $*"
  exit $skip_status
}
fatal() {
  echo "FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || skip "booting a container needs root"
for tool in debootstrap systemd-nspawn nsenter unshare apt-get timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if [ "${1:-}" != --in-namespace ]; then
  exec unshare --mount --propagation private bash "$0" --in-namespace "$@"
fi
shift
package_dir=$1 libcl=$2 cache=$3
here=$(cd "$(dirname "$0")" && pwd)

# The base root: what the package needs to install and the guest to run,
# from the Debian archive that apt uses here. Its name changes with its
# contents, so that a changed list makes a new one.
suite=bookworm
packages=systemd,systemd-sysv,openssl,libssl3,libstdc++6,perl-base
# shellcheck disable=SC2016 # a format of apt-get's own
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' "Release: $suite" \
  'Component: main' 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian/}
base=$cache/debian-$suite-$(printf '%s %s' "$packages" "$mirror" | sha256sum | cut -c1-12)
mkdir -p "$cache" || fatal "cannot make $cache"
exec 9>"$cache/debian-root.lock"
flock 9
if [ ! -d "$base" ]; then
  rm -rf "$base.new"
  started=$SECONDS
  if ! debootstrap --variant=minbase --include="$packages" "$suite" "$base.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1; then
    rm -rf "$base.new"
    skip "debootstrap $suite from $mirror failed: $(tail -n 3 "$cache/debootstrap.log")"
  fi
  # A machine id is made at each boot of the overlay, none is kept here.
  : >"$base.new/etc/machine-id"
  mv "$base.new" "$base" || fatal "cannot keep the root in $base"
  # Roots of other contents are of no more use.
  for other in "$cache/debian-$suite-"*; do
    [ "$other" = "$base" ] || rm -rf "$other"
  done
  echo "made the Debian root in $((SECONDS - started)) s"
fi
flock -u 9

scratch=$(mktemp -d)
root=$scratch/root
nspawn_pid=''
# shellcheck disable=SC2317 # run by the trap
stop_all() {
  if [ -n "$nspawn_pid" ]; then
    # nspawn passes SIGTERM on as a clean power-off; what is left after
    # that is ended with its container.
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 300); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  mountpoint -q "$root" && umount "$root"
  rm -rf "$scratch"
}
trap stop_all EXIT

mkdir "$root" "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$scratch/upper,workdir=$scratch/work" "$root" ||
  skip "cannot mount an overlay of the Debian root"

debs=("$package_dir"/*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
  fatal "$package_dir holds ${debs[*]}"
fi
guest=$root/root/karnovelt-test
mkdir -p "$guest"
cp "${debs[0]}" "$guest/karnovelt.deb" || fatal "cannot copy the package in"
cp "$libcl" "$guest/libcl.so" || fatal "cannot copy the library in"
cp "$here/container_guest.sh" "$guest/" || fatal "cannot copy the test in"

started=$SECONDS
systemd-nspawn --register=no --keep-unit --console=pipe --private-network --link-journal=no \
  --quiet -D "$root" --boot >"$scratch/console.log" 2>&1 </dev/null &
nspawn_pid=$!
# The container's init is nspawn's child.
init=''
for _ in $(seq 300); do
  init=$(pgrep -P "$nspawn_pid" -x systemd | head -n 1)
  [ -n "$init" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$init" ] || skip "systemd-nspawn did not start the container: $(tail -n 5 "$scratch/console.log")"
# inside COMMAND...: COMMAND run in the container, as its root, with its
# PATH alone, given at most 10 minutes.
inside() {
  timeout 600 nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
state=$(timeout 120 nsenter -t "$init" -a systemctl is-system-running --wait 2>&1)
case $state in
  running) ;;
  degraded) echo "the container booted degraded: $(inside systemctl --failed --plain --no-legend)" ;;
  *) skip "the container did not boot (state '$state'): $(tail -n 5 "$scratch/console.log")" ;;
esac
echo "booted the container in $((SECONDS - started)) s"

inside bash /root/karnovelt-test/container_guest.sh /root/karnovelt-test/karnovelt.deb \
  /root/karnovelt-test/libcl.so
status=$?
echo "ran the units in the container in $((SECONDS - started)) s from its start"
exit $status
