#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cmake --install` into a scratch DESTDIR puts exactly the program, its manual
# page, the bash completions, the README and its pages, the deploy program with its two hooks
# and their pages, the units and the deploy program's two directories in
# place, and the installed programs run and their pages are found by man. The
# stand-in component puts libcl.so where only a --library naming it finds it.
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

installed=$(cd "$prefix" && find . -type f -printf '%m %p\n' | sort)
expected=$(sort <<'LIST'
755 ./bin/karnovelt
644 ./share/man/man1/karnovelt.1.gz
755 ./sbin/karnovelt-deploy
755 ./libexec/karnovelt/certbot-deploy-hook
755 ./libexec/karnovelt/dehydrated-hook
644 ./share/man/man8/karnovelt-deploy.8.gz
644 ./share/man/man8/karnovelt-certbot-deploy-hook.8.gz
644 ./share/bash-completion/completions/karnovelt
644 ./share/bash-completion/completions/karnovelt-deploy
644 ./share/doc/karnovelt/README.md
644 ./share/doc/karnovelt/doc/renewal.md
644 ./share/doc/karnovelt/doc/monitoring.md
644 ./share/doc/karnovelt/doc/ansible.md
644 ./share/doc/karnovelt/doc/internals.md
644 ./lib/systemd/system/karnovelt-check.service
644 ./lib/systemd/system/karnovelt-check.timer
644 ./lib/systemd/system/karnovelt-deploy@.service
644 ./lib/systemd/system/karnovelt-deploy@.path
755 ./share/doc/karnovelt/examples/uacme-renew
LIST
)
[ "$installed" = "$expected" ] || fail "installed files:"$'\n'"$installed"$'\n'"expected:"$'\n'"$expected"
for directory in etc/karnovelt/deploy var/lib/karnovelt/deploy; do
  made=$(stat -c '%a %U:%G' "$root/tree/$directory" 2>&1)
  [ "$made" = "755 root:root" ] || fail "DESTDIR/$directory: $made"
done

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
