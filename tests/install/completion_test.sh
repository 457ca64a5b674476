#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Drives the bash completion function as bash's programmable completion would
# and compares what it offers with what the program accepts.
# Usage: completion_test.sh COMPLETION PROGRAM
set -uo pipefail
completion=$1 program=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

. /usr/share/bash-completion/bash_completion || { echo "FAIL: bash-completion is not installed" >&2; exit 1; }
. "$completion"

# The seven option names, as the program's usage line has them.
mapfile -t options < <("$program" --help | head -n 1 | grep -o -E -- '--[a-z-]+' | sort -u)
[ ${#options[@]} -gt 0 ] || fail "no option names in the usage line"
[ "$(complete -p karnovelt 2>&1)" = "complete -F _karnovelt karnovelt" ] ||
  fail "the completion is not registered for karnovelt"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" && touch a.pem a.key b.pem && mkdir sub && touch sub/c.pem

# offered LINE: what completing at the end of LINE offers, sorted, one a line.
offered() {
  local line=$1
  local -a COMP_WORDS COMPREPLY=()
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  local COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
  _karnovelt karnovelt "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() {
  local line=$1 want got
  want=$(printf '%s\n' "${@:2}" | sed '/^$/d' | sort)
  got=$(offered "$line")
  [ "$got" = "$want" ] || fail "after '$line': offered [${got//$'\n'/ }], expected [${want//$'\n'/ }]"
}

without() { local o; for o in "${options[@]}"; do [[ " $* " == *" $o "* ]] || echo "$o"; done; }
all_given="karnovelt --library /l.so --key k --cert c --out o --label n --password-file p --input-password-file q"

# Option names: the first word may also be --help; later ones only the names
# not given yet, wherever they stand; a value never counts as a name.
expect "karnovelt " "${options[@]}" --help
expect "karnovelt --i" --input-password-file
expect "karnovelt --key a.pem " $(without --key)
expect "karnovelt --key a.pem --cert b.pem --k"
expect "karnovelt --key --cert " $(without --key)
expect "karnovelt --out o " $(without --out)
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
