#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# karnovelt(1) lints clean, its synopsis is the program's usage line, every
# option has its entry, every failure label its entry under DIAGNOSTICS, and
# the footer carries the project's version.
# Usage: manual_page_test.sh PAGE PROGRAM FAILURE_LABELS VERSION
# FAILURE_LABELS prints the program's labels, one a line.
set -uo pipefail
page=$1 program=$2 failure_labels=$3 version=$4
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

if ! lint=$(mandoc -T lint -W warning "$page" 2>&1) || [ -n "$lint" ]; then
  fail "mandoc -T lint: $lint"
fi
if ! lint=$(groff -ww -z -mandoc "$page" 2>&1) || [ -n "$lint" ]; then
  fail "groff -ww: $lint"
fi

# Wide enough that no line is broken; section bodies by their headings.
text=$(mandoc -T ascii -O width=1000 "$page" | col -b)
section() { awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$text"; }

usage=$("$program" --help | head -n 1)
synopsis=$(section SYNOPSIS | tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//')
[ "$synopsis" = "$usage karnovelt --help" ] ||
  fail "synopsis is '$synopsis', the usage line is '$usage'"

options=$(section OPTIONS)
entries=$(grep -o -E -- '--[a-z-]+( [A-Z_]+)?' <<<"${usage#karnovelt }")
[ -n "$entries" ] || fail "no options found in the usage line '$usage'"
while read -r entry; do
  grep -q -E -- "^[[:space:]]+$entry([[:space:]]|\$)" <<<"$options" || fail "no OPTIONS entry for '$entry'"
done <<<"$entries"$'\n--help'

diagnostics=$(section DIAGNOSTICS | sed 's/^[[:space:]]*//')
labels=$("$failure_labels")
[ -n "$labels" ] || fail "$failure_labels printed no label"
while read -r label; do
  grep -q -x -F -- "\"$label\"" <<<"$diagnostics" || fail "no DIAGNOSTICS entry for the label '$label'"
done <<<"$labels"

tail -n 1 <<<"$text" | grep -q -F "karnovelt $version" || fail "the footer does not name karnovelt $version"
exit $status
