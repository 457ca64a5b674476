#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# karnovelt-deploy(8) and the certbot hook's page lint clean; the deploy
# page's synopsis holds every form of the program's usage text, with each of
# its options, and the hook's page points to it; both footers carry the
# project's version.
# Usage: manual_page_test.sh DEPLOY_PAGE HOOK_PAGE PROGRAM VERSION
set -uo pipefail
deploy_page=$1 hook_page=$2 program=$3 version=$4
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for page in "$deploy_page" "$hook_page"; do
  for lint in "mandoc -T lint -W warning" "groff -ww -z -mandoc"; do
    # shellcheck disable=SC2086 # the command's words
    if ! report=$($lint "$page" 2>&1) || [ -n "$report" ]; then
      fail "$lint $page: $report"
    fi
  done
  tail -n 1 < <(mandoc -T ascii "$page" | col -b) | grep -q -F "karnovelt $version" ||
    fail "the footer of $page does not name karnovelt $version"
done

text() { mandoc -T ascii -O width=1000 "$1" | col -b; }
section() { awk -v name="$2" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$(text "$1")"; }

# Each form of the usage text, without "usage:", is a line of the synopsis;
# blanks are compared as one.
synopsis=$(section "$deploy_page" SYNOPSIS | sed -E 's/^[[:space:]]+//; s/[[:space:]]+/ /g')
usage=$("$program" --help) || fail "$program --help exited with status $?"
[ -n "$usage" ] || fail "$program --help printed nothing"
while read -r form; do
  form=${form#usage: }
  # The synopsis names its arguments in lower case.
  grep -q -x -F -i -- "$form" <<<"$synopsis" || fail "the synopsis has no line '$form'"
done <<<"$usage"
# Each option is in a tag of DESCRIPTION's list.
tags=$(section "$deploy_page" DESCRIPTION | grep -E '^[[:space:]]+--')
while read -r option; do
  grep -q -E -- "$option( |\$)" <<<"$tags" || fail "no DESCRIPTION entry for '$option'"
done < <(grep -o -E -- '--[a-z]+(-[a-z]+)*' <<<"$usage" | sort -u)

section "$hook_page" "SEE ALSO" | grep -q -F 'karnovelt-deploy(8)' || fail "the hook's page does not point to karnovelt-deploy(8)"
section "$hook_page" DESCRIPTION | grep -q -F 'karnovelt-deploy --certbot' ||
  fail "the hook's page does not say it is karnovelt-deploy --certbot"
exit $status
