#!/usr/bin/env bash
# make_corpus.sh DIR: writes a small seed corpus for each fuzz target into
# DIR/<target>/, made afresh with the openssl command.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

mkdir -p password_file
printf 'secret\n' > password_file/lf
printf 'secret\r\n' > password_file/crlf
printf 'two\nlines\n' > password_file/two-lines
printf 'nul\0inside' > password_file/nul
printf '%0256d' 0 > password_file/max
: > password_file/empty
