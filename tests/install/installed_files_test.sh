#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's list of what the package installs is what the package and
# `cmake --install` (into a scratch DESTDIR) do install, neither more nor less.
# The list is the first fenced block of the README's Install section whose
# every line starts with "/": one path a line, then, after blanks, what it is.
# One "{a,b,...}" in a path stands for each of the names in it, as in the
# shell. A path that ends in "/" is a directory the install makes, 0755 and
# root's; a line that says "(package only)" is the package's alone; `cmake
# --install` puts what the list has under /usr under its prefix. Programs (in
# bin/, sbin/, libexec/ and the examples) are 0755, the other files 0644.
# Usage: installed_files_test.sh README CMAKE BUILD_DIR PREFIX PACKAGE_DIR
set -uo pipefail
readme=$1 cmake=$2 build=$3 configured=$4 package_dir=$5
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# The list as "package PATH" or "both PATH" lines.
listed=$(awk '
  /^#+ / { in_install = ($0 ~ /^#+ Install$/); next }
  !in_install || found { next }
  /^```/ {
    if (fenced && all_paths && n > 0) { found = 1; for (i = 1; i <= n; i++) print lines[i] }
    fenced = !fenced; all_paths = 1; n = 0; next
  }
  fenced && NF > 0 {
    if ($1 !~ /^\//) { all_paths = 0; next }
    kind = index($0, "(package only)") ? "package " : "both "
    if (match($1, /\{[^{}]*\}/)) {
      count = split(substr($1, RSTART + 1, RLENGTH - 2), names, ",")
      for (i = 1; i <= count; i++)
        lines[++n] = kind substr($1, 1, RSTART - 1) names[i] substr($1, RSTART + RLENGTH)
    } else {
      lines[++n] = kind $1
    }
  }' "$readme")
[ -n "$listed" ] || { echo "FAIL: $readme has no list of paths in its Install section" >&2; exit 1; }

# mode_of PATH: the mode the list's rule gives a file.
mode_of() {
  case $1 in
    */bin/* | */sbin/* | */libexec/* | */examples/*) echo 755 ;;
    *) echo 644 ;;
  esac
}
# expected_files WHO PREFIX: the files of the list that WHO (package or
# cmake) installs, each as "MODE PATH" with /usr replaced by PREFIX;
# expected_dirs WHO: the directories it makes, each as "PATH".
expected_files() {
  local kind path
  while read -r kind path; do
    [ "$1" = package ] || [ "$kind" = both ] || continue
    case $path in */) continue ;; esac
    path=${path/#\/usr\//$2/}
    echo "$(mode_of "$path") $path"
  done <<<"$listed" | sort
}
expected_dirs() {
  local kind path
  while read -r kind path; do
    case $path in */) ;; *) continue ;; esac
    [ "$1" = package ] || [ "$kind" = both ] || continue
    echo "${path%/}"
  done <<<"$listed"
}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# cmake --install, every component it installs by default.
log=$(DESTDIR=$root/tree "$cmake" --install "$build" 2>&1) || fail "cmake --install failed:"$'\n'"$log"
installed=$(cd "$root/tree" && find . -type f -printf '%m %p\n' | sed 's| \./| /|' | sort)
want=$(expected_files cmake "$configured")
[ "$installed" = "$want" ] ||
  fail "cmake --install installed:"$'\n'"$installed"$'\n'"the README lists:"$'\n'"$want"
while read -r directory; do
  made=$(stat -c '%a %U:%G' "$root/tree$directory" 2>&1)
  [ "$made" = "755 root:root" ] || fail "cmake --install made $directory: $made"
done < <(expected_dirs cmake)

# The package.
debs=("$package_dir"/*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no package in $package_dir" >&2; exit 1; }
contents=$(dpkg-deb -c "${debs[0]}")
packaged=$(awk '$1 !~ /^d/ { print $1, substr($6, 2) }' <<<"$contents" |
  sed 's/^-rwxr-xr-x /755 /; s/^-rw-r--r-- /644 /' | sort)
want=$(expected_files package /usr)
[ "$packaged" = "$want" ] ||
  fail "the package holds:"$'\n'"$packaged"$'\n'"the README lists:"$'\n'"$want"
while read -r directory; do
  made=$(awk -v path=".$directory/" '$6 == path { print $1, $2 }' <<<"$contents")
  [ "$made" = "drwxr-xr-x root/root" ] || fail "the package's $directory: '$made'"
done < <(expected_dirs package)
exit $status
