#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# private_log.sh SOCKET COMMAND...: runs COMMAND in a mount namespace of its
# own in which /dev/log is SOCKET, so that what it sends to the system log
# reaches the test's listener and no one else. That namespace has a /dev of
# its own, a tmpfs of links to the real entries, which stay reachable through
# a bind mount beside SOCKET; nothing changes outside the namespace.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: private_log.sh SOCKET COMMAND..." >&2; exit 2; }
socket=$1
shift
# shellcheck disable=SC2016 # expanded by the namespace's shell
exec unshare --mount bash -c '
  set -euo pipefail
  socket=$1
  shift
  real=${socket%/*}/real-dev
  mkdir -p "$real"
  mount --make-rprivate /
  mount --rbind /dev "$real"
  mount -t tmpfs -o mode=0755 private-dev /dev
  for entry in "$real"/*; do
    [ "${entry##*/}" = log ] || ln -s "$entry" "/dev/${entry##*/}"
  done
  ln -s "$socket" /dev/log
  exec "$@"' private_log "$socket" "$@"
