#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The benchmark, in one command:
#
#   bash bench/run.sh            full run: writes bench/results/latest.{md,png} and the raw rows
#   bash bench/run.sh --quick    smoke run: fewer inputs and repetitions, writes
#                                build/bench/results-quick/ and leaves bench/results alone
#
# It installs what it misses (as root, with apt-get), builds karnovelt and the
# bundled libcl.so (600000 PBKDF2 iterations) and its test profile
# libcl-test-profile.so (iterations from LIBCL_TEST_ITERATIONS) in Release in
# build/bench, prepares the inputs (bench/inputs.sh), and measures per input:
# karnovelt at 600000 and at 2048 iterations, `openssl pkcs12 -export` and
# `certtool --to-p12`, and the converter's own instructions beside the floor
# program (callgrind).
#
# Every timed run of every tool is started by bench/launch.cpp, pinned to one
# CPU with taskset where taskset allows: the launcher removes the outputs of
# all tools (outside the timed part), starts the tool without a shell, and
# reports its wall time and peak RSS. Every run has the same environment. A
# comparison runs its two tools in turns, A B A B, and each ratio is taken
# pair by pair, a run of A over the run of B right after it, so that a change
# of the machine's speed between pairs falls on both sides of each ratio; the
# report gives the median of the ratios and their quartiles. karnovelt at 2048
# iterations and openssl take turns in rounds of four: both writing into
# build/bench/work on the disk, where karnovelt syncs the keyset and the
# directory and openssl syncs nothing, then both writing into a directory of
# their own under /dev/shm (tmpfs, where a sync costs nothing: the two at
# equal work), removed at the end. karnovelt at 600000 and certtool take turns
# as a pair of their own. Then the scaling series: chains of 1 to 32
# certificates and padded chain and key files up to 16 MiB, each in rounds
# with a run of karnovelt on the series' base; the peak memory of
# karnovelt on chains of three real certificates made large by an extension;
# and one read-back of a 600000-round keyset against 1,200,000 chained
# SHA-256 compressions in turns (bench/kdf_floor.cpp). No figure is asserted:
# the report says how each goal fares.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    *) echo "usage: bash bench/run.sh [--quick]" >&2; exit 2 ;;
  esac
done

. scripts/packages.sh
ensure_packages cmake g++ make pkg-config libssl-dev nlohmann-json3-dev libgtest-dev openssl gnutls-bin \
  valgrind gnuplot-nox python3 util-linux

build=$root/build/bench
if [ "$quick" = 1 ]; then
  results=$build/results-quick
  key_bits="2048"
  chains="1 3 32"          # per-input matrix, every key size and form
  scale_chains="1 4 32"    # scaling series, RSA 2048 plain
  pad_sizes="1048576 16777216"
  large_sizes="14680064"
  kdf_repeats=5
  fast_pairs=5; fast_warmup=1; slow_pairs=2; slow_warmup=0; solo_runs=3; large_runs=1
else
  results=$root/bench/results
  key_bits="2048 3072 4096"
  chains="1 3 32"
  scale_chains="1 2 4 8 16 32"
  pad_sizes="1048576 2097152 4194304 8388608 16777216"
  large_sizes="4194304 14680064 16252928"
  kdf_repeats=21
  fast_pairs=40; fast_warmup=3; slow_pairs=7; slow_warmup=1; solo_runs=15; large_runs=3
fi
readonly high_iter=600000 low_iter=2048
raw=$build/raw
work=$build/work
inputs=$build/inputs
rm -rf "$raw" "$work"
mkdir -p "$raw" "$work" "$results"
shm=$(mktemp -d /dev/shm/karnovelt-bench.XXXXXX)
trap 'rm -rf "$shm"' EXIT
[ "$(stat -f -c %T "$shm")" = tmpfs ] || { echo "bench: $shm is not on tmpfs" >&2; exit 1; }
started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
say() { printf '== %s\n' "$*"; }

# idlest_cpu ALLOWED_LIST: the CPU of the list (as "0-3,8") that was idle
# the longest over one second, and its idle share then, in per cent.
idlest_cpu() {
  local before
  before=$(grep '^cpu[0-9]' /proc/stat)
  sleep 1
  { echo "$before"; grep '^cpu[0-9]' /proc/stat; } | awk -v allowed="$1" '
    BEGIN { n = split(allowed, parts, ",")
            for (i = 1; i <= n; i++) { m = split(parts[i], r, "-"); hi = m > 1 ? r[2] : r[1]
                                       for (c = r[1]; c <= hi; c++) ok[c] = 1 } }
    { c = substr($1, 4); idle = $5 + $6; total = 0; for (f = 2; f <= NF; f++) total += $f
      if (c in seen) { di[c] = idle - idle0[c]; dt[c] = total - total0[c] }
      else { seen[c] = 1; idle0[c] = idle; total0[c] = total } }
    END { best = -1
          for (c in di) if ((c in ok) && dt[c] > 0 && (best < 0 || di[c] / dt[c] > share)) {
            best = c; share = di[c] / dt[c] }
          printf "%d %.0f\n", best, 100 * share }'
}

# The CPU that every timed run is pinned to: BENCH_CPU, or the one of those
# this process may run on that was idle the longest just before the run.
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
read -r idlest idle_share < <(idlest_cpu "$allowed")
cpu=${BENCH_CPU:-$idlest}
pin=()
if taskset -c "$cpu" true 2>/dev/null; then
  pin=(taskset -c "$cpu")
  if [ -n "${BENCH_CPU:-}" ]; then
    pinning="every timed run pinned to CPU $cpu (BENCH_CPU) with taskset"
  else
    pinning="every timed run pinned with taskset to CPU $cpu, of CPUs $allowed the one most idle in the second before the run ($idle_share % idle)"
  fi
else
  pinning="not pinned: taskset -c $cpu refused"
fi
say "$pinning"

say "building karnovelt, libcl.so and libcl-test-profile.so (Release) in build/bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARNOVELT_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target karnovelt cl cl_test_profile >/dev/null
karnovelt=$build/src/driver/karnovelt
libcl=$(find "$build" -name libcl.so -type f | head -n 1)
libcl_test=$(find "$build" -name libcl-test-profile.so -type f | head -n 1)
for f in "$karnovelt" "$libcl" "$libcl_test"; do
  [ -x "$f" ] || { echo "bench: build products missing" >&2; exit 1; }
done
launch=$build/launch
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$launch" bench/launch.cpp
floor=$build/floor
g++ -std=c++20 -O3 -DNDEBUG -Wall -Wextra -Werror -o "$floor" bench/floor.cpp -lcrypto
kdf_floor=$build/kdf_floor
g++ -std=c++20 -O3 -DNDEBUG -Wall -Wextra -Werror -Isrc -o "$kdf_floor" bench/kdf_floor.cpp \
  -lcrypto -ldl

say "preparing inputs in build/bench/inputs"
# shellcheck disable=SC2086 # two lists of numbers, one word each
all_chains=$(printf '%s\n' $chains $scale_chains | sort -nu | tr '\n' ' ')
rm -rf "$inputs"
KEY_BITS="$key_bits" CHAINS="$all_chains" PAD_SIZES="$pad_sizes" LARGE_SIZES="$large_sizes" \
  bash bench/inputs.sh "$inputs"
password=$(head -n 1 "$inputs/keyset.pass")
# Every run of every tool has this environment: libcl-test-profile.so reads
# the first variable, certtool the second for an encrypted key, and nothing
# else reads either.
export LIBCL_TEST_ITERATIONS=$low_iter GNUTLS_PIN
GNUTLS_PIN=$(head -n 1 "$inputs/key.pass")
openssl=$(command -v openssl)
certtool=$(command -v certtool)

# ---------------------------------------------------------------------------
# Commands. A tool named TOOL-tmpfs writes into $shm instead of $work.
out_k=$work/out.p15
out_o=$work/out-openssl.p12
out_c=$work/out-certtool.p12
outputs=("$out_k" "$out_o" "$out_c" "$shm/out.p15" "$shm/out-openssl.p12")
# The launcher removes all of them before every run of every tool.
removes=()
for f in "${outputs[@]}"; do removes+=(--remove "$f"); done

# cmd_TOOL KEYFILE CHAINFILE ENCRYPTED(0|1): the command line, one word per
# element of the array CMD.
cmd_karnovelt() {  # LIBRARY KEY CHAIN ENC
  CMD=("$karnovelt" --library "$1" --key "$2" --cert "$3" --out "$out_k" --label bench-key
       --password-file "$inputs/keyset.pass")
  [ "$4" = 1 ] && CMD+=(--input-password-file "$inputs/key.pass")
  return 0
}
cmd_openssl() {  # KEY CHAIN ENC
  CMD=("$openssl" pkcs12 -export -inkey "$1" -in "$2" -name bench-key -out "$out_o"
       -passout "file:$inputs/keyset.pass")
  [ "$3" = 1 ] && CMD+=(-passin "file:$inputs/key.pass")
  return 0
}
cmd_certtool() {  # KEY CHAIN ENC  (an encrypted key's passphrase comes from GNUTLS_PIN)
  CMD=("$certtool" --to-p12 --load-privkey "$1" --load-certificate "$2" --p12-name bench-key
       "--password=$password" --outder --outfile "$out_c")
  return 0
}

# build_cmd TOOL ITER KEY CHAIN ENC: fills CMD.
build_cmd() {
  local tool=${1%-tmpfs}
  out_k=$work/out.p15 out_o=$work/out-openssl.p12
  [ "$tool" = "$1" ] || { out_k=$shm/out.p15 out_o=$shm/out-openssl.p12; }
  case $tool in
    karnovelt) if [ "$2" = "$high_iter" ]; then cmd_karnovelt "$libcl" "$3" "$4" "$5"
               else cmd_karnovelt "$libcl_test" "$3" "$4" "$5"; fi ;;
    openssl) cmd_openssl "$3" "$4" "$5" ;;
    certtool) cmd_certtool "$3" "$4" "$5" ;;
  esac
}

clean_outputs() { rm -f "${outputs[@]}"; }

# measure ID KEY CHAIN ENC ROUNDS WARMUP TOOL:ITER...: WARMUP rounds, then
# ROUNDS rounds, each running every tool given once, in the order given,
# through the launcher; appends one row per run of the ROUNDS rounds to
# runs.tsv:
#   id round tool iterations wall_s peak_rss_kb
# The report pairs the runs of two tools by id and round. The tool
# karnovelt-base runs karnovelt on the plain key $base_key and the chain
# $base_chain instead: the base of a scaling series, in the same rounds.
measure() {
  local id=$1 key=$2 chain=$3 enc=$4 rounds=$5 warmup=$6 round entry tool iter wall rss
  shift 6
  printf '%s\t%s\n' "$id" "$(cut -d' ' -f1 /proc/loadavg)" >> "$raw/load.tsv"
  for ((round = 1 - warmup; round <= rounds; round++)); do
    for entry in "$@"; do
      tool=${entry%%:*}; iter=${entry#*:}
      if [ "$tool" = karnovelt-base ]; then
        build_cmd karnovelt "$iter" "$base_key" "$base_chain" 0
      else
        build_cmd "$tool" "$iter" "$key" "$chain" "$enc"
      fi
      "${pin[@]}" "$launch" "${removes[@]}" -- "${CMD[@]}" >"$raw/launch.out" 2>"$raw/stderr" || {
        echo "bench: $tool failed on $id:" >&2; cat "$raw/stderr" >&2; exit 1; }
      read -r wall rss < "$raw/launch.out"
      if [ "$round" -ge 1 ]; then
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$round" "$tool" "$iter" "$wall" "$rss" >> "$raw/runs.tsv"
      fi
    done
  done
  clean_outputs
}

# instructions ID KEY CHAIN ENC: callgrind counts for karnovelt (test profile,
# 2048 iterations: the key derivation happens inside the toolkit's entry
# points, which are left out) and for the floor; appends to instr.tsv:
# id main toolkit loader own floor
instructions() {
  local id=$1 key=$2 chain=$3 enc=$4 k f
  build_cmd karnovelt "$low_iter" "$key" "$chain" "$enc"
  clean_outputs
  valgrind --tool=callgrind --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$raw/cg-$id.karnovelt" "${CMD[@]}" >/dev/null 2>"$raw/stderr" || {
    echo "bench: callgrind of karnovelt failed on $id" >&2; cat "$raw/stderr" >&2; exit 1; }
  local fargs=("$key" "$chain"); [ "$enc" = 1 ] && fargs+=("$inputs/key.pass")
  valgrind --tool=callgrind --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$raw/cg-$id.floor" "$floor" "${fargs[@]}" >/dev/null 2>"$raw/stderr" || {
    echo "bench: callgrind of the floor failed on $id" >&2; cat "$raw/stderr" >&2; exit 1; }
  k=$(awk -v program="$karnovelt" -f bench/own_cost.awk "$raw/cg-$id.karnovelt")
  f=$(awk -v program="$floor" -f bench/own_cost.awk "$raw/cg-$id.floor")
  local main toolkit loader fmain
  # own_cost.awk prints "main=N toolkit=N loader=N".
  IFS=' =' read -r _ main _ toolkit _ loader <<<"$k"
  IFS=' =' read -r _ fmain _ <<<"$f"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$main" "$toolkit" "$loader" $((main - toolkit)) "$fmain" \
    >> "$raw/instr.tsv"
  rm -f "$raw/cg-$id.karnovelt" "$raw/cg-$id.floor"
}

# ---------------------------------------------------------------------------
say "checking one run of each tool and the iteration counts in what each wrote"
pkcs12_iterations() {  # FILE: the distinct iteration counts that openssl reports
  openssl pkcs12 -in "$1" -info -noout -passin "file:$inputs/keyset.pass" 2>&1 |
    sed -n 's/.*Iteration \([0-9]*\).*/\1/p' | sort -nu | tr '\n' ' ' | sed 's/ $//'
}
keyset_iterations() {  # FILE: the PBKDF2 iterationCount in a keyset
  local hex
  hex=$(openssl asn1parse -inform DER -in "$1" | awk '/:PBKDF2/ { f = 1 } f && /INTEGER/ { print; exit }' |
        sed 's/.*INTEGER *://')
  printf '%d' "0x$hex"
}
pkcs12_certificates() {
  openssl pkcs12 -in "$1" -nokeys -passin "file:$inputs/keyset.pass" 2>/dev/null | grep -c 'BEGIN CERTIFICATE'
}
: > "$raw/settings.tsv"
probe_chain=$inputs/rsa2048-chain32.pem
for tool_iter in karnovelt:$high_iter karnovelt:$low_iter openssl:default certtool:default; do
  tool=${tool_iter%%:*}; iter=${tool_iter#*:}
  build_cmd "$tool" "$iter" "$inputs/rsa2048-enc.key" "$probe_chain" 1
  clean_outputs
  "${CMD[@]}" >"$raw/stdout" 2>"$raw/stderr" || {
    echo "bench: $tool failed:" >&2; cat "$raw/stderr" "$raw/stdout" >&2; exit 1; }
  case $tool in
    karnovelt)
      grep -qx 'Converted and reopened the new cryptlib keyset. No existing output was replaced.' \
        "$raw/stdout" || { echo "bench: karnovelt did not print its success line" >&2; exit 1; }
      got=$(keyset_iterations "$out_k")
      [ "$got" = "$iter" ] || { echo "bench: keyset written with $got iterations, not $iter" >&2; exit 1; }
      printf 'karnovelt %s\tPBKDF2-HMAC-SHA256 %s iterations, derived twice (write, read-back)\n' \
        "$iter" "$got" >> "$raw/settings.tsv" ;;
    openssl)
      printf 'openssl pkcs12 -export\tdefaults: %s iterations (key bag, certificate bag, MAC); %s certificates written\n' \
        "$(pkcs12_iterations "$out_o")" "$(pkcs12_certificates "$out_o")" >> "$raw/settings.tsv" ;;
    certtool)
      printf 'certtool --to-p12\tdefaults: %s iterations (key bag, one encrypted bag per certificate, MAC); %s certificates written\n' \
        "$(pkcs12_iterations "$out_c")" "$(pkcs12_certificates "$out_c")" >> "$raw/settings.tsv" ;;
  esac
done
cat "$raw/settings.tsv"

# ---------------------------------------------------------------------------
: > "$raw/runs.tsv"
: > "$raw/load.tsv"
: > "$raw/instr.tsv"
# measure_input ID KEY CHAIN ENC: the two comparisons of one input; on the
# chains of more than one certificate of the scaling series (RSA 2048, plain
# key) also karnovelt on the chain of one in each round.
measure_input() {
  local base=()
  case $1 in
    rsa2048-plain-c1) ;;
    rsa2048-plain-c*) base=("karnovelt-base:$low_iter") ;;
  esac
  base_key=$inputs/rsa2048.key base_chain=$inputs/rsa2048-chain1.pem
  measure "$@" "$fast_pairs" "$fast_warmup" "karnovelt:$low_iter" "openssl:$low_iter" \
    "karnovelt-tmpfs:$low_iter" "openssl-tmpfs:$low_iter" "${base[@]}"
  measure "$@" "$slow_pairs" "$slow_warmup" "karnovelt:$high_iter" "certtool:$high_iter"
}
for bits in $key_bits; do
  for form in plain enc; do
    for n in $chains; do
      id=rsa$bits-$form-c$n
      key=$inputs/rsa$bits.key; enc=0
      [ "$form" = enc ] && { key=$inputs/rsa$bits-enc.key; enc=1; }
      say "input $id"
      measure_input "$id" "$key" "$inputs/rsa$bits-chain$n.pem" "$enc"
      instructions "$id" "$key" "$inputs/rsa$bits-chain$n.pem" "$enc"
    done
  done
done

say "scaling: chain length (RSA 2048, plain key)"
for n in $scale_chains; do
  id=rsa2048-plain-c$n
  grep -q "^$id	" "$raw/instr.tsv" && continue   # measured in the matrix already
  say "input $id"
  measure_input "$id" "$inputs/rsa2048.key" "$inputs/rsa2048-chain$n.pem" 0
  instructions "$id" "$inputs/rsa2048.key" "$inputs/rsa2048-chain$n.pem" 0
done

say "scaling: padded chain files and key files (karnovelt, $low_iter iterations)"
base_key=$inputs/rsa2048.key base_chain=$inputs/rsa2048-chain32.pem
for s in $pad_sizes; do
  for kind in chain key; do
    id=pad-$kind-$s
    if [ "$kind" = chain ]; then key=$inputs/rsa2048.key; chain=$inputs/pad-chain-$s.pem
    else key=$inputs/pad-key-$s.key; chain=$inputs/rsa2048-chain32.pem; fi
    say "input $id"
    measure "$id" "$key" "$chain" 0 "$solo_runs" 1 "karnovelt:$low_iter" "karnovelt-base:$low_iter"
    instructions "$id" "$key" "$chain" 0
  done
done

say "large certificates: peak memory of karnovelt ($high_iter iterations)"
for l in $large_sizes; do
  id=large-$l
  say "input $id"
  measure "$id" "$inputs/rsa2048.key" "$inputs/large-chain-$l.pem" 0 "$large_runs" 0 \
    "karnovelt:$high_iter"
done

say "key derivation: one read-back at $high_iter rounds against $((2 * high_iter)) compressions"
build_cmd karnovelt "$high_iter" "$inputs/rsa2048.key" "$inputs/rsa2048-chain3.pem" 0
clean_outputs
"${CMD[@]}" >/dev/null
"${pin[@]}" "$kdf_floor" "$libcl" "$out_k" bench-key "$inputs/keyset.pass" "$high_iter" \
  "$kdf_repeats" | awk -v n="$kdf_repeats" '{ printf "%s\t%s\t%s\t%s\t%s\t%d\n", $1, $2, $3, $4, $5, n }' \
  > "$raw/kdf.tsv"
clean_outputs

# ---------------------------------------------------------------------------
say "writing the report"
{
  printf 'nproc\t%s\n' "$(nproc)"
  printf 'cpu\t%s\n' "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  printf 'memory\t%s\n' "$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  printf 'kernel\t%s\n' "$(uname -r)"
  printf 'disk\t%s\n' "$(findmnt -n -o FSTYPE,SOURCE -T "$work" | awk '{ printf "%s on %s", $1, $2 }')"
  printf 'os\t%s\n' "$(. /etc/os-release && echo "$PRETTY_NAME")"
  printf 'openssl\t%s\n' "$(openssl version)"
  printf 'certtool\t%s\n' "$(certtool --version | head -n 1)"
  printf 'pinning\t%s\n' "$pinning"
  printf 'valgrind\t%s\n' "$(valgrind --version)"
  printf 'commit\t%s\n' "$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src libcl || echo ' (modified)')"
  printf 'date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'load\t%s\n' "load average $load_before before the run, $(cut -d' ' -f1-3 /proc/loadavg) after; 1-minute load average $(sort -g -k2 "$raw/load.tsv" | awk 'NR == 1 { lo = $2 } { hi = $2 } END { printf "%s to %s", lo, hi }') at the start of the inputs"
  printf 'mode\t%s\n' "$([ "$quick" = 1 ] && echo quick || echo full)"
  printf 'runs\t%s\n' "$fast_pairs rounds (after $fast_warmup of warm-up) of karnovelt at $low_iter iterations and openssl in turns, on disk then on tmpfs; $slow_pairs pairs (after $slow_warmup) of karnovelt at $high_iter and certtool; $solo_runs pairs of karnovelt on a padded file and on its base, $large_runs runs on large certificates; ratios taken pair by pair; peak RSS the largest of the runs"
} > "$raw/machine.tsv"
/usr/bin/python3 bench/report.py "$raw" "$inputs" "$results" "$low_iter" "$high_iter"
gnuplot -e "dir='$results'; low='$low_iter'; high='$high_iter'" bench/plot.gp
cp "$raw/instr.tsv" "$results/instructions.tsv"
cp "$raw/runs.tsv" "$raw/settings.tsv" "$raw/machine.tsv" "$raw/kdf.tsv" "$raw/load.tsv" "$results/"
say "done in $(( $(date +%s) - started )) s: $results/latest.md"
