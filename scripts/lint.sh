#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# lint.sh: every C and C++ file of the repository must be formatted as
# .clang-format says, and clang-tidy (.clang-tidy) must find nothing in any
# of them: those CMake compiles, taken from its compilation database, and the
# benchmark's own programs, which bench/run.sh compiles by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages clang-format clang-tidy cmake g++ make libssl-dev nlohmann-json3-dev libgtest-dev python3 git

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
[ ${#sources[@]} -gt 0 ] || { echo "lint: no sources found" >&2; exit 1; }
clang-format --dry-run -Werror "${sources[@]}"

build=build/lint
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >/dev/null
mapfile -t compiled < <(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
seen = sorted({e["file"] for e in json.load(open(sys.argv[1]))})
print("\n".join(f for f in seen if f.startswith(root) and "/build/" not in f[len(root) - 1:]))
' "$build/compile_commands.json")
[ ${#compiled[@]} -gt 0 ] || { echo "lint: $build/compile_commands.json lists no source" >&2; exit 1; }

# tidy runs clang-tidy on one file, without its count of the warnings it
# suppressed in system headers.
tidy() {
  local status=0 output
  output=$(clang-tidy --quiet --warnings-as-errors='*' "$@" 2>&1) || status=$?
  if [ -n "$output" ]; then
    grep -v -E "^[0-9]+ warnings? generated\\.$" <<<"$output" || true
  fi
  return "$status"
}
export -f tidy
jobs=$(nproc)
printf '%s\n' "${compiled[@]}" | xargs -P "$jobs" -I{} bash -c 'tidy -p "$1" "$2"' _ "$build" {}
benches=(bench/*.cpp)
for program in "${benches[@]}"; do
  tidy "$program" -- -std=c++20 -Isrc -Ilibcl
done
echo "lint: ${#sources[@]} files formatted, $((${#compiled[@]} + ${#benches[@]})) files tidy"
