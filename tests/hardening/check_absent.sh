#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_absent.sh FILE SYMBOL...: checks that FILE neither calls nor defines
# any SYMBOL: not among the dynamic symbols it imports, nor among the
# functions of its own symbol table (C++ names demangled, compared without
# their parameters).
set -u
file=$1
shift
imported=$(nm -D --undefined-only "$file" | awk '{ sub(/@.*/, "", $2); print $2 }')
defined=$(nm -C --defined-only "$file" | awk '{ $1 = ""; $2 = ""; sub(/^ +/, ""); sub(/\(.*/, ""); print }')
status=0
for symbol in "$@"; do
  if grep -qxF "$symbol" <<<"$imported"; then
    echo "$file calls $symbol"
    status=1
  fi
  if grep -qxF "$symbol" <<<"$defined"; then
    echo "$file defines $symbol"
    status=1
  fi
done
exit $status
