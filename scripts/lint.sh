#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# lint.sh: every shell file of the repository must pass shellcheck, every
# Python file flake8 (.flake8), the Ansible files ansible-lint (.ansible-lint),
# and every C and C++ file must be formatted as .clang-format says, with
# nothing that clang-tidy (.clang-tidy) finds in any of them: those CMake
# compiles, taken from its compilation database, and the benchmark's own
# programs, which bench/run.sh compiles by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
. scripts/packages.sh
ensure_packages clang-format clang-tidy cmake g++ make libssl-dev nlohmann-json3-dev libgtest-dev python3 git \
  shellcheck flake8 ansible-lint

# The files git knows, by name and by the interpreter their first line names:
# shell scripts, the files the scripts source, and the bash completions.
shell=() python=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  case $file in
    *.sh | *.bash | contrib/bash-completion/*) shell+=("$file") ;;
    *.py) python+=("$file") ;;
    *)
      IFS= read -r first <"$file" || true
      case $first in
        '#!'*python*) python+=("$file") ;;
        '#!'*[/\ ]sh | '#!'*[/\ ]sh' '* | '#!'*bash*) shell+=("$file") ;;
      esac
      ;;
  esac
done < <(git ls-files -z)
if [ ${#shell[@]} -eq 0 ] || [ ${#python[@]} -eq 0 ]; then
  echo "lint: no scripts found" >&2
  exit 1
fi
shellcheck --external-sources "${shell[@]}"
# The Ansible side keeps to ansible-test's own style: 160 columns, and a
# module's imports after its documentation.
ansible=() others=()
for file in "${python[@]}"; do
  case $file in
    contrib/ansible/* | tests/fleet/*) ansible+=("$file") ;;
    *) others+=("$file") ;;
  esac
done
flake8 "${others[@]}"
[ ${#ansible[@]} -eq 0 ] || flake8 --max-line-length 160 --extend-ignore E402 "${ansible[@]}"
# Every playbook and the collection's metadata, as .ansible-lint says; the
# fleet tests lint them again with the collection installed.
ansible-lint --nocolor -q

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
[ ${#sources[@]} -gt 0 ] || { echo "lint: no sources found" >&2; exit 1; }
clang-format --dry-run -Werror "${sources[@]}"

build=build/lint
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  --graphviz="$build/graph/targets.dot" >/dev/null

# The layout: the environment is read where the deploy program reads its
# request and nowhere else, and the deploy program's rooms reach neither the
# keyset room nor the password reader, by an include or by a link.
layout_broken=0
layout() {
  echo "lint: layout: $*" >&2
  layout_broken=1
}
while IFS= read -r hit; do
  layout "$hit: only src/deploy/deploy_request.cpp reads the environment"
done < <(grep -rnE '\b(secure_)?getenv[[:space:]]*\(' src | grep -v '^src/deploy/deploy_request\.cpp:')
deploy_rooms=(src/deploy src/check src/records src/config)
while IFS= read -r hit; do
  layout "$hit: the deploy program's rooms include nothing of src/keyset nor input/secret_file.h"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(keyset/|input/secret_file\.h")' \
  "${deploy_rooms[@]}")
for room in "${deploy_rooms[@]}"; do
  # The room's targets: those its CMakeLists.txt adds, directly or through
  # a function it defines.
  makers='add_library|add_executable'
  while IFS= read -r function; do
    makers+="|$function"
  done < <(sed -nE 's/^function\(([A-Za-z0-9_]+).*/\1/p' "$room/CMakeLists.txt")
  mapfile -t targets < <(sed -nE "s/^[[:space:]]*($makers)\(([A-Za-z0-9_]+).*/\2/p" \
    "$room/CMakeLists.txt")
  [ ${#targets[@]} -gt 0 ] || layout "$room/CMakeLists.txt: no target found"
  for target in "${targets[@]}"; do
    # CMake's graph of a target holds everything it links, directly or not.
    graph=$build/graph/targets.dot.$target
    if [ ! -f "$graph" ]; then
      layout "$target ($room): CMake drew no graph of it"
      continue
    fi
    for library in karnovelt_keyset karnovelt_input; do
      if grep -qF "label = \"$library\"" "$graph"; then
        layout "$target ($room) links $library, which only the converter's rooms may link"
      fi
    done
  done
done
[ "$layout_broken" -eq 0 ] || exit 1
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
jobs=$(job_count)
# shellcheck disable=SC2016 # the inner shell expands its own arguments
printf '%s\n' "${compiled[@]}" | xargs -P "$jobs" -I{} bash -c 'tidy -p "$1" "$2"' _ "$build" {}
benches=(bench/*.cpp)
for program in "${benches[@]}"; do
  tidy "$program" -- -std=c++20 -Isrc -Ilibcl
done
echo "lint: ${#shell[@]} shell and ${#python[@]} Python files clean," \
  "${#sources[@]} files formatted, $((${#compiled[@]} + ${#benches[@]})) files tidy"
