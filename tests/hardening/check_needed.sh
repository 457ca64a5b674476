#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_needed.sh FILE LIBRARY...: checks that the shared objects FILE names
# as NEEDED are exactly LIBRARY..., apart from the sanitizer runtimes that a
# sanitizer build adds.
set -u
file=$1
shift
needed=$(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  grep -Ev '^lib(asan|ubsan)\.so' | sort | tr '\n' ' ')
wanted=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
if [ "$needed" != "$wanted" ]; then
  echo "$file needs: $needed"
  echo "expected only: $wanted"
  exit 1
fi
