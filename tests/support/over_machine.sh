#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# over_machine.sh TREE PREFIX COMMAND [ARG...]: runs COMMAND in a mount
# namespace of its own in which the machine shows, over its own files, what
# the root TREE holds at PREFIX: an install made with `DESTDIR=TREE cmake
# --install`, or a package unpacked into TREE, seen where it would be
# installed. The tree is laid over PREFIX, or over the nearest directory above
# it when the machine has no PREFIX. Nothing outside COMMAND sees it.
set -euo pipefail
tree=$1 prefix=$2
shift 2
at=$prefix
while [ ! -d "$at" ]; do
  at=$(dirname "$at")
done
[ -d "$tree$at" ] || { echo "over_machine.sh: $tree holds no $at" >&2; exit 1; }
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare --mount --propagation private -- \
  sh -c 'mount -t overlay overlay -o "lowerdir=$1$2:$2" "$2" && shift 2 && exec "$@"' \
  over_machine.sh "$tree" "$at" "$@"
