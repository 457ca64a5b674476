# SPDX-License-Identifier: Apache-2.0
# Sourced by the completion tests: bash-completion itself, and a way to
# drive a completion function as bash's programmable completion would.
# The sourcing script sets completion_function and completion_command.
# shellcheck shell=bash
# Variables pass both ways between this file and the sourcing script:
# shellcheck disable=SC2034,SC2154
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

. /usr/share/bash-completion/bash_completion || { echo "FAIL: bash-completion is not installed" >&2; exit 1; }

# offered LINE: what completing at the end of LINE offers, sorted, one a line.
offered() {
  local line=$1
  local -a COMP_WORDS COMPREPLY=()
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  local COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
  "$completion_function" "$completion_command" "${COMP_WORDS[COMP_CWORD]}" \
    "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect LINE WORD...: completing at the end of LINE offers exactly the WORDs.
expect() {
  local line=$1 want got
  want=$(printf '%s\n' "${@:2}" | sed '/^$/d' | sort)
  got=$(offered "$line")
  [ "$got" = "$want" ] || fail "after '$line': offered [${got//$'\n'/ }], expected [${want//$'\n'/ }]"
}
