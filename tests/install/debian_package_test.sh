#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package that make_package.sh made: of the project's version,
# with dependencies computed from the binary, passed by lintian without
# errors (installed_files_test.sh holds its contents to the README's list);
# and its programs, seen at /usr in
# a mount namespace of their own, find the package's karnovelt, a copy of the
# certbot hook in a renewal-hooks/deploy directory included. Nothing is
# installed on this machine.
# Usage: debian_package_test.sh PACKAGE_DIR VERSION LIBCL OVER_MACHINE
set -uo pipefail
package_dir=$1 version=$2 libcl=$3 over_machine=$4
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for tool in dpkg-deb dpkg-shlibdeps lintian openssl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
debs=("$package_dir"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: $package_dir holds ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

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

report=$(lintian --fail-on error "$deb" 2>&1)
lintian_status=$?
printf '%s\n' "$report"
[ $lintian_status -eq 0 ] || fail "lintian reports errors"

# A certificate's lineage as certbot keeps it, a configuration for it, and
# the directories the deploy program is told to use instead of the machine's.
root=$out/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x failed" >&2; exit 1; }
name=www.example.test
lineage=$out/live/$name
mkdir -p "$lineage" "$out/service" "$out/letsencrypt/renewal-hooks/deploy"
mkdir -m 0700 "$out/conf"
{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/ca.key" -out "$out/ca.pem" \
    -subj /CN=test-ca -days 2 &&
    openssl req -newkey rsa:2048 -nodes -keyout "$lineage/privkey.pem" -out "$out/leaf.csr" \
      -subj "/CN=$name" &&
    openssl x509 -req -in "$out/leaf.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" \
      -CAcreateserial -days 2 -out "$out/leaf.pem" \
      -extfile <(printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$name")
} >"$out/openssl.log" 2>&1 || { cat "$out/openssl.log" >&2; exit 1; }
cat "$out/leaf.pem" "$out/ca.pem" >"$lineage/fullchain.pem"
(umask 077 && echo "package keyset password" >"$out/keyset.pass")
keyset=$out/service/server.p15
printf '%s\n' "keyset = $keyset" "label = server" "password_file = $out/keyset.pass" \
  "library = $libcl" >"$out/conf/$name.conf"
chmod 0600 "$out/conf/$name.conf"

# at_usr COMMAND...: COMMAND with the package's files seen at /usr, and the
# deploy program's directories in scratch space.
at_usr() {
  "$over_machine" "$root" /usr env KARNOVELT_DEPLOY_CONFIG_DIR="$out/conf" \
    KARNOVELT_DEPLOY_LOCK_DIR="$out/lock" KARNOVELT_STATE_DIR="$out/state" "$@"
}
# publishes WHAT COMMAND...: COMMAND, given the lineage as certbot gives it,
# publishes the keyset with the package's karnovelt.
publishes() {
  local what=$1 said
  shift
  rm -f "$keyset"
  said=$(at_usr RENEWED_LINEAGE="$lineage" RENEWED_DOMAINS=$name "$@" 2>&1)
  [ "$said" = "karnovelt-deploy: published $keyset for $name" ] || fail "$what said: $said"
  [ -f "$keyset" ] || fail "$what made no keyset"
}
publishes "the package's karnovelt-deploy" /usr/sbin/karnovelt-deploy --certbot
hook_copy=$out/letsencrypt/renewal-hooks/deploy/karnovelt
cp "$root/usr/libexec/karnovelt/certbot-deploy-hook" "$hook_copy"
publishes "a copy of the package's certbot hook" "$hook_copy"
exit $status
