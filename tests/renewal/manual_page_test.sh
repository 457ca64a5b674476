#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# karnovelt-certbot-deploy-hook(8) lints clean, has an entry for every key the
# hook's configuration reader knows and for both variables it reads, and its
# footer carries the project's version.
# Usage: manual_page_test.sh PAGE CONFIG_SOURCE HOOK_SOURCE VERSION
set -uo pipefail
page=$1 config_source=$2 hook_source=$3 version=$4
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for lint in "mandoc -T lint -W warning" "groff -ww -z -mandoc"; do
  # shellcheck disable=SC2086 # the command's words
  if ! report=$($lint "$page" 2>&1) || [ -n "$report" ]; then
    fail "$lint: $report"
  fi
done

text=$(mandoc -T ascii -O width=1000 "$page" | col -b)
section() { awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$text"; }

keys=$(grep -o -E '\{"[a-z_]+", Key::' "$config_source" | sed -E 's/\{"([a-z_]+)".*/\1/')
[ "$(wc -l <<<"$keys")" -ge 7 ] || fail "found only the keys '$keys' in $config_source"
configuration=$(section CONFIGURATION)
while read -r key; do
  grep -q -E "^[[:space:]]+$key([[:space:]]|\$)" <<<"$configuration" || fail "no CONFIGURATION entry for '$key'"
done <<<"$keys"

variables=$(grep -o -E 'getenv\("[A-Z_]+"\)' "$hook_source" | sed -E 's/getenv\("([A-Z_]+)"\)/\1/' | sort -u)
[ -n "$variables" ] || fail "no variables found in $hook_source"
environment=$(section ENVIRONMENT)
while read -r variable; do
  grep -q -E "^[[:space:]]+$variable([[:space:]]|\$)" <<<"$environment" || fail "no ENVIRONMENT entry for '$variable'"
done <<<"$variables"

tail -n 1 <<<"$text" | grep -q -F "karnovelt $version" || fail "the footer does not name karnovelt $version"
exit $status
