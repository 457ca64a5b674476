#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Drives the bash completion function as bash's programmable completion would
# and compares what it offers with what the program accepts.
# Usage: completion_test.sh COMPLETION PROGRAM
set -uo pipefail
completion=$1 program=$2
completion_function=_karnovelt completion_command=karnovelt
# shellcheck source-path=SCRIPTDIR source=completion_lib.sh
. "$(dirname "$0")/completion_lib.sh"
# shellcheck source=/dev/null
. "$completion"

# The seven option names, as the program's usage line has them.
mapfile -t options < <("$program" --help | head -n 1 | grep -o -E -- '--[a-z-]+' | sort -u)
[ ${#options[@]} -gt 0 ] || fail "no option names in the usage line"
[ "$(complete -p karnovelt 2>&1)" = "complete -F _karnovelt karnovelt" ] ||
  fail "the completion is not registered for karnovelt"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" && touch a.pem a.key b.pem && mkdir sub && touch sub/c.pem

# without OPTION...: the option names but those given, one a line.
without() { local o; for o in "${options[@]}"; do [[ " $* " == *" $o "* ]] || echo "$o"; done; }
all_given="karnovelt --library /l.so --key k --cert c --out o --label n --password-file p --input-password-file q"

# Option names: the first word may also be --help; later ones only the names
# not given yet, wherever they stand; a value never counts as a name.
expect "karnovelt " "${options[@]}" --help
expect "karnovelt --i" --input-password-file
mapfile -t but_key < <(without --key)
expect "karnovelt --key a.pem " "${but_key[@]}"
expect "karnovelt --key a.pem --cert b.pem --k"
expect "karnovelt --key --cert " "${but_key[@]}"
mapfile -t but_out < <(without --out)
expect "karnovelt --out o " "${but_out[@]}"
expect "$all_given "

# A command line that cannot succeed any more gets nothing.
expect "karnovelt --help "
expect "karnovelt --help x "
expect "karnovelt --key a.pem --help "
expect "karnovelt --keys a.pem "
expect "karnovelt --key a.pem --key "
expect "karnovelt --key a.pem --key a.pem "

# Values: file names for the path options, nothing for the label.
for option in --library --key --cert --out --password-file --input-password-file; do
  expect "karnovelt $option a" a.key a.pem
  expect "karnovelt --label n $option sub/" sub/c.pem
done
expect "karnovelt --label "
expect "karnovelt --key a.pem --label a"
exit $status
