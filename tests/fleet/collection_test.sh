#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The collection karnovelt.deploy as Ansible's own tools see it, each run
# with its home, caches and copies in scratch space and without a network:
#   build   ansible-galaxy builds the archive, which holds exactly the
#           collection's files, installs offline and verifies, and whose
#           module ansible-doc renders;
#   sanity  ansible-test sanity, from a copy at ansible_collections/karnovelt/
#           deploy, with the packages installed (sanity_venvs.py); every test
#           runs but those that have nothing to test in this collection;
#   lint    ansible-lint with the production profile on the collection, the
#           playbooks of README.md and doc/ansible.md and the fleet's
#           playbook, the collection installed; and ansible-lint as
#           configured at the repository's root.
# Usage: collection_test.sh build|sanity|lint REPOSITORY
set -uo pipefail
what=$1 root=$2
collection=$root/contrib/ansible
here=$(cd "$(dirname "$0")" && pwd)

status=0
fail() { echo "FAIL: $*" >&2; status=1; }
fatal() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d)
# shellcheck disable=SC2317 # run by the trap
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT
# Debian's Python and tools, whatever else is on PATH.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=$scratch/home XDG_CACHE_HOME=$scratch/home/.cache
export ANSIBLE_HOME=$scratch/home/.ansible ANSIBLE_LOCAL_TEMP=$scratch/home/.ansible/tmp
export ANSIBLE_COLLECTIONS_PATH=$scratch/collections ANSIBLE_NOCOLOR=1 NO_COLOR=1 PYTHONDONTWRITEBYTECODE=1
mkdir -m 0700 "$HOME"

# build_and_install: the archive in $scratch/build, installed in
# $ANSIBLE_COLLECTIONS_PATH; $archive names it.
build_and_install() {
  local log
  log=$(ansible-galaxy collection build "$collection" --output-path "$scratch/build" 2>&1) ||
    fatal "ansible-galaxy cannot build the collection:"$'\n'"$log"
  archive=$(echo "$scratch"/build/karnovelt-deploy-*.tar.gz)
  [ -f "$archive" ] || fatal "no archive karnovelt-deploy-VERSION.tar.gz:"$'\n'"$log"
  log=$(ansible-galaxy collection install --offline -p "$ANSIBLE_COLLECTIONS_PATH" "$archive" 2>&1) ||
    fatal "ansible-galaxy cannot install the archive:"$'\n'"$log"
}

# copy_tree FROM TO: the files of FROM that git tracks or would track, or
# all of them outside a git work tree (as in a source archive).
copy_tree() {
  mkdir -p "$2"
  if git -C "$1" rev-parse --show-toplevel >/dev/null 2>&1; then
    (cd "$1" && git ls-files -z -co --exclude-standard -- . | tar --null -cf - -T -) | tar -xf - -C "$2"
  else
    cp -a "$1/." "$2"
  fi
}

# yaml_block DOCUMENT HEADING FILE: the first ```yaml block of DOCUMENT
# after the "## " heading that contains HEADING (of all of it when HEADING is
# empty), into FILE.
yaml_block() {
  awk -v heading="$2" '
    BEGIN { in_section = heading == "" }
    /^## / && heading != "" { in_section = index($0, heading) > 0; next }
    in_section && !done && /^```yaml$/ { in_block = 1; next }
    in_block && /^```$/ { in_block = 0; done = 1; next }
    in_block { print }' "$1" >"$3"
  [ -s "$3" ] || fail "$1 has no \`\`\`yaml block${2:+ in its section on $2}"
}

# lint WHAT DIR [FILE...]: ansible-lint with the production profile in DIR
# passes without a failure or a warning.
lint() {
  local what=$1 dir=$2 out
  shift 2
  out=$(cd "$dir" && ansible-lint --offline --nocolor -f pep8 --profile production "$@" 2>&1)
  local result=$?
  if [ "$result" != 0 ] || ! grep -q 'Passed with production profile: 0 failure(s), 0 warning(s)' <<<"$out"; then
    fail "ansible-lint on $what (exit $result):"$'\n'"$out"
  fi
}

case $what in
build)
  build_and_install
  version=$(/usr/bin/python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["version"])' \
    "$collection/galaxy.yml")
  [ "$(basename "$archive")" = "karnovelt-deploy-$version.tar.gz" ] || fail "the archive is $(basename "$archive")"
  # Exactly the collection's files: nothing from a build, a test run or an
  # editor, and galaxy.yml only as MANIFEST.json.
  expected="CHANGELOG.md FILES.json LICENSE MANIFEST.json README.md meta/ meta/runtime.yml playbooks/
playbooks/deploy.yml plugins/ plugins/modules/ plugins/modules/keyset.py tests/ tests/sanity/
tests/sanity/ignore-2.14.txt"
  listed=$(tar -tzf "$archive" | sed 's|^\./||' | sort | tr '\n' ' ')
  [ "$listed" = "$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort | tr '\n' ' ')" ] ||
    fail "the archive holds: $listed"
  manifest=$(tar -xzOf "$archive" MANIFEST.json) || fail "no MANIFEST.json"
  /usr/bin/python3 -c '
import json, sys
info = json.load(sys.stdin)["collection_info"]
wanted = {"namespace": "karnovelt", "name": "deploy", "version": sys.argv[1], "license": ["Apache-2.0"],
          "dependencies": {}}
sys.exit(0 if all(info[key] == value for key, value in wanted.items()) else 1)' "$version" <<<"$manifest" ||
    fail "MANIFEST.json: $manifest"
  installed=$ANSIBLE_COLLECTIONS_PATH/ansible_collections/karnovelt/deploy
  cmp -s "$installed/LICENSE" "$root/LICENSE" || fail "the collection's LICENSE is not the project's"
  [ "$(sed -n 2p "$installed/plugins/modules/keyset.py")" = "# SPDX-License-Identifier: Apache-2.0" ] ||
    fail "the module has no SPDX line"
  out=$(ansible-galaxy collection verify --offline -p "$ANSIBLE_COLLECTIONS_PATH" karnovelt.deploy 2>&1) ||
    fail "ansible-galaxy does not verify the installed collection:"$'\n'"$out"
  out=$(ansible-doc karnovelt.deploy.keyset 2>&1)
  grep -q '^> KARNOVELT.DEPLOY.KEYSET ' <<<"$out" || fail "ansible-doc does not render the installed module:"$'\n'"$out"
  ;;
sanity)
  copy=$scratch/ansible_collections/karnovelt/deploy
  copy_tree "$collection" "$copy"
  python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  out=$(cd "$copy" && /usr/bin/python3 "$here/sanity_venvs.py" 2>&1) ||
    fatal "cannot make the sanity environments:"$'\n'"$out"
  out=$(cd "$copy" && timeout 900 ansible-test sanity --python "$python" --color no -v 2>&1)
  result=$?
  [ "$result" = 0 ] || fail "ansible-test sanity exited with $result:"$'\n'"$out"
  # Each test's name, then "ran" or, when it found nothing to test, "none".
  summary=$(awk '
    /^Running sanity test / { if (name) print name, state; name = $4; gsub(/"/, "", name); state = "ran" }
    /^No tests applicable\.$/ { state = "none" }
    END { if (name) print name, state }' <<<"$out")
  echo "ansible-test sanity on Python $python:"
  echo "$summary"
  # No changelogs/ (the changelog is CHANGELOG.md), no __init__.py, no
  # PowerShell and no shell script in the collection.
  none=$(awk '$2 == "none" { print $1 }' <<<"$summary" | tr '\n' ' ')
  [ "$none" = "changelog empty-init pslint shellcheck " ] || fail "sanity tests that found nothing to test: $none"
  for test in ansible-doc compile import pep8 pylint runtime-metadata shebang validate-modules yamllint; do
    grep -q -x "$test ran" <<<"$summary" || fail "ansible-test sanity did not run $test"
  done
  ;;
lint)
  build_and_install
  copy_tree "$collection" "$scratch/collection"
  lint "the collection and its example playbook" "$scratch/collection"
  mkdir "$scratch/documents"
  yaml_block "$root/README.md" Ansible "$scratch/documents/readme.yml"
  yaml_block "$root/doc/ansible.md" "" "$scratch/documents/ansible.yml"
  lint "the playbooks of README.md and doc/ansible.md" "$scratch/documents" readme.yml ansible.yml
  copy_tree "$root/tests/fleet" "$scratch/fleet"
  lint "the fleet's playbook" "$scratch/fleet" deploy.yml
  # At the root, as .ansible-lint says, without a collections path.
  copy_tree "$root" "$scratch/root"
  out=$(cd "$scratch/root" && env -u ANSIBLE_COLLECTIONS_PATH ansible-lint --nocolor -f pep8 2>&1) ||
    fail "ansible-lint at the repository's root:"$'\n'"$out"
  ;;
*)
  fatal "usage: collection_test.sh build|sanity|lint REPOSITORY"
  ;;
esac
exit "$status"
