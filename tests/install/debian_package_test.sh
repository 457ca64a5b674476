#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cpack -G DEB` from the build tree makes a package of the project's version,
# with dependencies computed from the binary and only the program's own files,
# that lintian passes without errors. Nothing is installed on this machine.
# Usage: debian_package_test.sh CPACK CPACK_CONFIG VERSION
set -uo pipefail
cpack=$1 config=$2 version=$3
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for tool in dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cpack" -G DEB --config "$config" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: cpack made ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = karnovelt ] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version"-[0-9]* ]] || fail "Version '$(field Version)' is not $version with a Debian revision"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)'"
[ "$(field Suggests)" = certbot ] || fail "Suggests is '$(field Suggests)'"
# dpkg-shlibdeps's result: versioned, and naming the C library and libcrypto's package.
depends=$(field Depends)
[[ $depends == *"libc6 (>= "* && $depends == *"libssl3"*" (>= "* ]] ||
  fail "Depends '$depends' is not the computed dependency list"

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort)
expected=$(sort <<'LIST'
-rwxr-xr-x ./usr/bin/karnovelt
-rw-r--r-- ./usr/share/man/man1/karnovelt.1.gz
-rwxr-xr-x ./usr/sbin/karnovelt-deploy
-rwxr-xr-x ./usr/libexec/karnovelt/certbot-deploy-hook
-rwxr-xr-x ./usr/libexec/karnovelt/dehydrated-hook
-rwxr-xr-x ./usr/libexec/karnovelt/keyset-proof
-rw-r--r-- ./usr/share/man/man8/karnovelt-deploy.8.gz
-rw-r--r-- ./usr/share/man/man8/karnovelt-certbot-deploy-hook.8.gz
-rw-r--r-- ./usr/share/bash-completion/completions/karnovelt
-rw-r--r-- ./usr/share/doc/karnovelt/README.md
-rw-r--r-- ./usr/lib/systemd/system/karnovelt-check.service
-rw-r--r-- ./usr/lib/systemd/system/karnovelt-check.timer
-rw-r--r-- ./usr/lib/systemd/system/karnovelt-deploy@.service
-rw-r--r-- ./usr/lib/systemd/system/karnovelt-deploy@.path
-rwxr-xr-x ./usr/share/doc/karnovelt/examples/uacme-renew
-rw-r--r-- ./usr/share/doc/karnovelt/copyright
-rw-r--r-- ./usr/share/doc/karnovelt/changelog.Debian.gz
LIST
)
[ "$contents" = "$expected" ] || fail "package contents:"$'\n'"$contents"$'\n'"expected:"$'\n'"$expected"

# The deploy program's configuration directory, root's and writable by root alone.
config_dir=$(dpkg-deb -c "$deb" | awk '$6 == "./etc/karnovelt/deploy/" { print $1, $2 }')
[ "$config_dir" = "drwxr-xr-x root/root" ] || fail "/etc/karnovelt/deploy in the package: '$config_dir'"

report=$(lintian --fail-on error "$deb" 2>&1)
lintian_status=$?
printf '%s\n' "$report"
[ $lintian_status -eq 0 ] || fail "lintian reports errors"
exit $status
