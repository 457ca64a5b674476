#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_elf.sh KIND FILE [OBJECT...]: checks that FILE (KIND "executable" or
# "library") was linked as a hardened binary, and that each OBJECT it was
# built from carries the control-flow protection properties.
set -u
kind=$1 file=$2
shift 2
status=0
fail() { echo "$file: $*"; status=1; }

dynamic=$(readelf -dW "$file")
headers=$(readelf -lW "$file")
symbols=$(readelf --dyn-syms -W "$file")

grep -q 'BIND_NOW' <<<"$dynamic" || fail "not linked with immediate binding (-z now)"
grep -q 'GNU_RELRO' <<<"$headers" || fail "no RELRO segment (-z relro)"
grep -E 'GNU_STACK' <<<"$headers" | grep -q 'RWE' && fail "executable stack"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"
grep -qE '__[a-z]+_chk' <<<"$symbols" || fail "no fortified calls (_FORTIFY_SOURCE)"
if [ "$kind" = executable ]; then
  readelf -hW "$file" | grep -q 'DYN (Position-Independent Executable' || fail "not PIE"
  grep -q 'PIE' <<<"$dynamic" || fail "no PIE flag"
fi
# The C runtime start files of the system lack the CET note, so the linked
# file cannot carry it; what we compile must.
for object in "$@"; do
  readelf -nW "$object" | grep -q 'x86 feature: IBT, SHSTK' ||
    fail "$object: no IBT and SHSTK properties (-fcf-protection)"
done
exit $status
