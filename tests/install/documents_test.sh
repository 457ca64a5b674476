#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README, the pages of doc/ and the manual pages agree with the programs
# and with each other: every lego key type they name is one that Debian's
# lego takes and karnovelt converts; certbot's hook is spelled one way; the
# check's states are listed in the order the check ranks them; the README
# stays short enough to be read first (at most 12,000 bytes).
# Usage: documents_test.sh SOURCE_DIR BUILT_PAGES_DIR
set -uo pipefail
source_dir=$1 pages=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
command -v lego >/dev/null || { echo "FAIL: lego is not installed" >&2; exit 1; }

# Each document as text: Markdown as it is, the manual pages as man shows them.
declare -A text=()
for file in "$source_dir"/README.md "$source_dir"/doc/*.md; do
  text[${file#"$source_dir"/}]=$(<"$file")
done
for page in "$pages"/*.[18]; do
  text[${page##*/}]=$(mandoc -T ascii -O width=1000 "$page" | col -b)
done
[ ${#text[@]} -ge 6 ] || fail "found only ${!text[*]}"
readme_size=$(wc -c <"$source_dir/README.md")
((readme_size <= 12000)) || fail "README.md is $readme_size bytes, more than 12000"

# lego's key types: those its --help lists, and of them the RSA ones of 2048
# to 4096 bits.
supported=$(lego --help | sed -n -E 's/.*--key-type.*Supported: ([a-z0-9, ]+)\..*/\1/p' | tr -d ' ' | tr , '\n')
grep -q -x rsa2048 <<<"$supported" || fail "lego --help lists no rsa2048 among '$supported'"
named=0
for doc in "${!text[@]}"; do
  while read -r type; do
    named=$((named + 1))
    grep -q -x -e "$type" <<<"$supported" || fail "$doc: lego does not take --key-type $type"
    if ! [[ $type =~ ^rsa([0-9]+)$ ]] || ((BASH_REMATCH[1] < 2048 || BASH_REMATCH[1] > 4096)); then
      fail "$doc: karnovelt does not take lego's --key-type $type"
    fi
  done < <(grep -o -E -- '--key-type (rsa|ec)[0-9]+' <<<"${text[$doc]}" | sed 's/.* //')
done
((named >= 3)) || fail "only $named lego key types found in the documents"

# certbot's hook: what --deploy-hook gets and what is linked into
# renewal-hooks/deploy is the installed hook, everywhere.
hook=/usr/libexec/karnovelt/certbot-deploy-hook
spelled=0
for doc in "${!text[@]}"; do
  while read -r word; do
    spelled=$((spelled + 1))
    [ "$word" = "$hook" ] || fail "$doc: certbot's hook is spelled '$word', not $hook"
  done < <(grep -o -E -- "--deploy-hook[ =]+['\"/][^ \`'\"]*|ln -s [^ ]+ [^ ]*renewal-hooks/deploy" <<<"${text[$doc]}" |
    sed -E "s/^--deploy-hook[ =]+//; s/^ln -s ([^ ]+) .*/\\1/; s/^['\"]//")
done
((spelled >= 3)) || fail "certbot's hook is named only $spelled times"

# The states from best to worst, as the check ranks them, with the exit
# status of each: OK 0, WARNING 1, UNKNOWN 3, CRITICAL 2.
ranked=$(sed -n '/^int rank(KeysetState state)/,/^}/p' "$source_dir/src/check/check.cpp" |
  sed -n -E 's/.*case KeysetState::([a-z]+):.*/\1/p')
order=""
for state in $ranked; do
  code=$(sed -n -E "s/.*enum class KeysetState \{.*\b$state = ([0-3]).*/\1/p" "$source_dir/src/check/check.h")
  order+="${state^^} $code"$'\n'
done
[ "$(wc -l <<<"$order")" -ge 4 ] || fail "no ranking found in src/check: '$order'"
# listed DOC PATTERN: the states and codes that PATTERN (two groups) finds in DOC.
listed() {
  grep -o -E -- "$2" <<<"${text[$1]-}" | sed -E "s/$2/\\1 \\2/"
}
expect_order() {
  local got
  got=$(listed "$1" "$2")$'\n'
  [ "$got" = "$order" ] || fail "$1 lists the states as [${got//$'\n'/, }], the check as [${order//$'\n'/, }]"
}
expect_order README.md '(OK|WARNING|UNKNOWN|CRITICAL) \(([0-3])'
expect_order doc/monitoring.md '^\| (OK|WARNING|UNKNOWN|CRITICAL) \| ([0-3]) \|'
expect_order karnovelt-deploy.8 '^ *(OK|WARNING|UNKNOWN|CRITICAL) \(([0-3])\)'
exit_status=$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' <<<"${text[karnovelt-deploy.8]}" | tr '\n' ' ' | tr -s ' ')
got=$(grep -o -E '[0-3] (OK|WARNING|UNKNOWN|CRITICAL)' <<<"$exit_status" | sed -E 's/([0-3]) (.*)/\2 \1/')$'\n'
[ "$got" = "$order" ] || fail "karnovelt-deploy(8)'s EXIT STATUS lists [${got//$'\n'/, }]"

# The check timer's random delay, as its own comment, the manual page and
# any other document tell it: "up to N minutes after the hour", or "within
# half an hour".
timer=$source_dir/contrib/systemd/karnovelt-check.timer
delay=$(sed -n -E 's/^RandomizedDelaySec=([0-9]+)min$/\1/p' "$timer")
[ -n "$delay" ] || fail "$timer sets no delay in minutes"
text[karnovelt-check.timer]=$(sed -n 's/^# //p' "$timer")
for doc in "${!text[@]}"; do
  said=$(tr -s '\n ' '  ' <<<"${text[$doc]}" |
    grep -o -E 'up to [0-9]+ minutes after the hour|within half an hour' |
    sed -E 's/up to ([0-9]+) .*/\1/; s/within half an hour/30/' | sort -u | tr '\n' ' ')
  if [ -z "$said" ]; then
    case $doc in
      karnovelt-check.timer | karnovelt-deploy.8) fail "$doc does not say the timer's delay" ;;
    esac
  elif [ "$said" != "$delay " ]; then
    fail "$doc gives the timer's delay as ${said% } minutes, the timer $delay"
  fi
done
exit $status
