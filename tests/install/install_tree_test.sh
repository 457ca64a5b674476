#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The programs that `cmake --install` puts under a scratch DESTDIR run, and
# their pages are found by man (installed_files_test.sh holds the install to
# the README's list). The stand-in component puts libcl.so alone where only a
# --library naming it finds it.
# Usage: install_tree_test.sh CMAKE BUILD_DIR PREFIX
set -uo pipefail
cmake=$1 build=$2 configured=$3
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
log=$(DESTDIR=$root/tree "$cmake" --install "$build" 2>&1) ||
  fail "cmake --install failed:"$'\n'"$log"
prefix=$root/tree$configured

help=$("$prefix/bin/karnovelt" --help) || fail "the installed karnovelt --help exited with status $?"
[[ $help == "karnovelt "* ]] || fail "the installed karnovelt --help wrote '$help'"
usage=$("$prefix/sbin/karnovelt-deploy" --help) || fail "the installed karnovelt-deploy --help exited with status $?"
[[ $usage == "usage: karnovelt-deploy "* ]] || fail "the installed karnovelt-deploy --help wrote '$usage'"
found=$(MANPATH="$prefix/share/man" man -w 8 karnovelt-deploy 2>&1)
[ "$found" = "$prefix/share/man/man8/karnovelt-deploy.8.gz" ] || fail "man -w 8 karnovelt-deploy found '$found'"
found=$(MANPATH="$prefix/share/man" man -w karnovelt 2>&1)
[ "$found" = "$prefix/share/man/man1/karnovelt.1.gz" ] || fail "man -w karnovelt found '$found'"
gzip -t "$prefix/share/man/man1/karnovelt.1.gz" || fail "the installed manual page is not gzip data"

# The stand-in, asked for by name, alone in its component; installed beside
# the programs, karnovelt converts with it when --library names it, and does
# not find it by itself.
log=$(DESTDIR=$root/stand-in "$cmake" --install "$build" --component stand-in 2>&1) ||
  fail "cmake --install --component stand-in failed:"$'\n'"$log"
added=$(cd "$root/stand-in" && find . -type f -printf '%m %p\n')
[ "$added" = "644 .$configured/lib/karnovelt/stand-in/libcl.so" ] ||
  fail "the stand-in component installed: $added"
DESTDIR=$root/tree "$cmake" --install "$build" --component stand-in >/dev/null 2>&1
stand_in=$prefix/lib/karnovelt/stand-in/libcl.so
work=$root/work
mkdir -m 0700 "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=www.example.test -days 2 2>/dev/null || fail "openssl could not make a certificate"
(umask 077 && echo "stand-in keyset password" >"$work/keyset.pass")
convert() {
  "$prefix/bin/karnovelt" "$@" --key "$work/key.pem" --cert "$work/cert.pem" \
    --out "$work/server.p15" --label server --password-file "$work/keyset.pass" 2>&1
}
said=$(convert) && fail "karnovelt found a library by itself: $said"
[ ! -e "$work/server.p15" ] || fail "karnovelt wrote a keyset without a library"
said=$(convert --library "$stand_in") || fail "karnovelt --library $stand_in failed: $said"
[ -s "$work/server.p15" ] || fail "karnovelt --library $stand_in wrote no keyset"
exit $status
