#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cmake --install` into a scratch prefix puts exactly the program, its manual
# page, its bash completion, the README, and the deploy program with its two
# hooks, its keyset-proof helper and their pages in place, and the installed
# programs run and their pages are found by man.
# Usage: install_tree_test.sh CMAKE BUILD_DIR
set -uo pipefail
cmake=$1 build=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
log=$("$cmake" --install "$build" --prefix "$prefix" 2>&1) || fail "cmake --install failed:"$'\n'"$log"

installed=$(cd "$prefix" && find . -type f -printf '%m %p\n' | sort)
expected=$(sort <<'LIST'
755 ./bin/karnovelt
644 ./share/man/man1/karnovelt.1.gz
755 ./sbin/karnovelt-deploy
755 ./libexec/karnovelt/certbot-deploy-hook
755 ./libexec/karnovelt/dehydrated-hook
755 ./libexec/karnovelt/keyset-proof
644 ./share/man/man8/karnovelt-deploy.8.gz
644 ./share/man/man8/karnovelt-certbot-deploy-hook.8.gz
644 ./share/bash-completion/completions/karnovelt
644 ./share/doc/karnovelt/README.md
644 ./lib/systemd/system/karnovelt-check.service
644 ./lib/systemd/system/karnovelt-check.timer
644 ./lib/systemd/system/karnovelt-deploy@.service
644 ./lib/systemd/system/karnovelt-deploy@.path
755 ./share/doc/karnovelt/examples/uacme-renew
LIST
)
[ "$installed" = "$expected" ] || fail "installed files:"$'\n'"$installed"$'\n'"expected:"$'\n'"$expected"

help=$("$prefix/bin/karnovelt" --help) || fail "the installed karnovelt --help exited with status $?"
[[ $help == "karnovelt "* ]] || fail "the installed karnovelt --help wrote '$help'"
usage=$("$prefix/sbin/karnovelt-deploy" --help) || fail "the installed karnovelt-deploy --help exited with status $?"
[[ $usage == "usage: karnovelt-deploy "* ]] || fail "the installed karnovelt-deploy --help wrote '$usage'"
found=$(MANPATH="$prefix/share/man" man -w 8 karnovelt-deploy 2>&1)
[ "$found" = "$prefix/share/man/man8/karnovelt-deploy.8.gz" ] || fail "man -w 8 karnovelt-deploy found '$found'"
found=$(MANPATH="$prefix/share/man" man -w karnovelt 2>&1)
[ "$found" = "$prefix/share/man/man1/karnovelt.1.gz" ] || fail "man -w karnovelt found '$found'"
gzip -t "$prefix/share/man/man1/karnovelt.1.gz" || fail "the installed manual page is not gzip data"
exit $status
