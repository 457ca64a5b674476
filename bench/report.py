#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Turns the benchmark's raw rows into the Markdown report and the plot data.

  report.py RAW_DIR INPUT_DIR RESULTS_DIR LOW_ITER HIGH_ITER

RAW_DIR holds machine.tsv, settings.tsv, runs.tsv (id round tool iterations
wall_s peak_rss_kb, one row per timed run; a tool named TOOL-tmpfs wrote into
tmpfs), instr.tsv (id main toolkit loader own floor) and kdf.tsv (read_back_s
compressions_s ratio_median ratio_q1 ratio_q3 repeats). The runs of two tools
with the same id and round ran one right after the other: their ratio is
taken pair by pair. Writes RESULTS_DIR/latest.md, RESULTS_DIR/pairs.tsv (id
pair pairs median q1 q3 min max of the pair ratios), RESULTS_DIR/times.tsv
(id tool iterations median_s runs peak_rss_kb) and the gnuplot data files
RESULTS_DIR/plot-chain.dat, plot-keysize.dat, plot-padding.dat, plot-large.dat
and plot-kdf.dat. Standard library only.
"""
import math
import os
import re
import sys

raw_dir, input_dir, results_dir = sys.argv[1:4]
LOW, HIGH = sys.argv[4], sys.argv[5]
MIB = 1048576


def rows(name):
    with open(os.path.join(raw_dir, name)) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def quantile(xs, q):
    """The q quantile of xs, between the two nearest ranks (as kdf_floor.cpp)."""
    v = sorted(xs)
    rank = q * (len(v) - 1)
    below = int(rank)
    above = min(below + 1, len(v) - 1)
    return v[below] * (1 - (rank - below)) + v[above] * (rank - below)


def median(xs):
    return quantile(xs, 0.5)


machine = dict((r[0], r[1]) for r in rows("machine.tsv"))
settings = rows("settings.tsv")
runs = {}  # (id, tool, iterations) -> {round: (wall_s, rss_kb)}
for r in rows("runs.tsv"):
    runs.setdefault((r[0], r[2], r[3]), {})[int(r[1])] = (float(r[4]), int(r[5]))
times = {}  # (id, tool, iterations) -> (median_s, runs, peak_rss_kb)
for k, by_round in runs.items():
    walls = [w for w, _ in by_round.values()]
    times[k] = (median(walls), len(walls), max(rss for _, rss in by_round.values()))
instr = {}  # id -> dict
for r in rows("instr.tsv"):
    instr[r[0]] = dict(main=int(r[1]), toolkit=int(r[2]), loader=int(r[3]), own=int(r[4]),
                       floor=int(r[5]))

kdf = rows("kdf.tsv")[0] if os.path.exists(os.path.join(raw_dir, "kdf.tsv")) else None
large_ids = sorted((int(i[len("large-"):]), i) for i, _, _ in times if i.startswith("large-"))
large_ids = [i for _, i in sorted(set(large_ids))]

K_HIGH, K_LOW, OSSL, CERTTOOL = ("karnovelt", HIGH), ("karnovelt", LOW), ("openssl", LOW), \
    ("certtool", HIGH)
# The same two runs writing into a tmpfs directory, where a sync costs nothing.
K_LOW_T, OSSL_T = ("karnovelt-tmpfs", LOW), ("openssl-tmpfs", LOW)
# karnovelt on the base of a scaling series, in the same rounds as the input.
K_BASE = ("karnovelt-base", LOW)


def t(id_, tool):
    return times.get((id_,) + tool)


def ms(v):
    if v is None:
        return "–"
    return "%.1f" % (v[0] * 1000) if v[0] < 10 else "%.0f" % (v[0] * 1000)


def mb(v):
    return "–" if v is None else "%.1f" % (v[2] / 1024)


def mi(n):
    return "%.2f" % (n / 1e6)


def paired(id_, a, b, combine):
    """combine(run of a, run of b) for each round in which both tools ran on
    id_, one right after the other."""
    ra, rb = runs.get((id_,) + a), runs.get((id_,) + b)
    if not ra or not rb:
        return []
    return [combine(ra[n][0], rb[n][0]) for n in sorted(ra) if n in rb]


class Spread:
    """Median, quartiles and extremes of a list of per-pair figures."""

    def __init__(self, xs):
        self.n = len(xs)
        self.median, self.q1, self.q3 = quantile(xs, 0.5), quantile(xs, 0.25), quantile(xs, 0.75)
        self.min, self.max = min(xs), max(xs)


def ratio(id_, a, b):
    """The pair-by-pair ratios of a over b on id_, or None."""
    xs = paired(id_, a, b, lambda x, y: x / y)
    return Spread(xs) if xs else None


def fmt_spread(x):
    return "–" if x is None else "%.2f (%.2f–%.2f)" % (x.median, x.q1, x.q3)


def diff_ms(id_, a, b):
    """The median over rounds of a's time minus b's, in ms, or None."""
    xs = paired(id_, a, b, lambda x, y: (x - y) * 1000)
    return median(xs) if xs else None


def fmt_ms(x):
    return "–" if x is None else "%.2f" % x


def parse_id(id_):
    m = re.match(r"rsa(\d+)-(plain|enc)-c(\d+)$", id_)
    return (int(m.group(1)), m.group(2), int(m.group(3))) if m else None


def file_size(name):
    return os.path.getsize(os.path.join(input_dir, name))


def input_files(id_):
    p = parse_id(id_)
    if p:
        bits, form, n = p
        key = "rsa%d%s.key" % (bits, "-enc" if form == "enc" else "")
        return key, "rsa%d-chain%d.pem" % (bits, n)
    if id_.startswith("large-"):
        return "rsa2048.key", "large-chain-%s.pem" % id_[len("large-"):]
    m = re.match(r"pad-(chain|key)-(\d+)$", id_)
    if m.group(1) == "chain":
        return "rsa2048.key", "pad-chain-%s.pem" % m.group(2)
    return "pad-key-%s.key" % m.group(2), "rsa2048-chain32.pem"


def input_bytes(id_):
    return sum(file_size(f) for f in input_files(id_))


def growth_exponent(points):
    """Least-squares slope of log(dy) against log(dx) over points (dx, dy):
    1 for linear growth, more for faster growth. None when it cannot be told
    (fewer than two points, or an increment that is not positive)."""
    pts = [(x, y) for x, y in points if x > 0]
    if len(pts) < 2 or any(y <= 0 for _, y in pts):
        return None
    lx = [math.log(x) for x, _ in pts]
    ly = [math.log(y) for _, y in pts]
    mx, my = sum(lx) / len(lx), sum(ly) / len(ly)
    sxx = sum((a - mx) ** 2 for a in lx)
    return sum((a - mx) * (b - my) for a, b in zip(lx, ly)) / sxx if sxx > 0 else None


def fmt_exp(k):
    return "–" if k is None else "%.2f" % k


matrix = sorted(((parse_id(i)[0], parse_id(i)[1] != "plain", parse_id(i)[2]), i)
                for i in instr if parse_id(i))
matrix = [(parse_id(i), i) for _, i in matrix]
matrix_ids = [i for p, i in matrix if p[2] in (1, 3, 32)]
chain_ids = sorted((parse_id(i)[2], i) for i in instr
                   if parse_id(i) and parse_id(i)[0] == 2048 and parse_id(i)[1] == "plain")
pad_ids = {}
for i in instr:
    m = re.match(r"pad-(chain|key)-(\d+)$", i)
    if m:
        pad_ids.setdefault(int(m.group(2)), {})[m.group(1)] = i
out = []
w = out.append

w("# karnovelt benchmark: latest results")
w("")
w("Machine: %s CPUs (`nproc`), %s, %s memory; %s, kernel %s." %
  (machine["nproc"], machine["cpu"], machine["memory"], machine["os"], machine["kernel"]))
w("Tools: %s; %s; %s. Build: karnovelt and libcl in Release at commit %s. Run: %s, %s; %s; "
  "%s." % (machine["openssl"], machine["certtool"], machine["valgrind"], machine["commit"],
           machine["mode"], machine["date"], machine["runs"], machine["pinning"]))
w("Machine load: %s (other work on the machine makes the wall times noisy; the instruction "
  "counts are not affected)." % machine["load"])
w("")
w("Key-derivation settings, read back from what each tool wrote (RSA 2048, encrypted key, "
  "chain of 32):")
w("")
for name, what in settings:
    w("- `%s`: %s" % (name, what))
w("- Input keys `-enc`: encrypted PKCS#8, PBES2 AES-256-CBC, PBKDF2-HMAC-SHA256 with 2048 "
  "iterations; every tool decrypts them with the same 2048 iterations.")
w("")
w("Every timed run is started by `bench/launch.cpp`, which removes the outputs of all tools "
  "outside the timed part, starts the tool without a shell and measures its wall time and "
  "peak RSS; every run has the same environment. Two tools that are compared run in turns, "
  "A B A B, and each ratio is taken pair by pair: a run of A over the run of B right after it. "
  "A ratio is given as the median of the pairs, with the first and third quartile in "
  "brackets where there is room.")
w("")
w("Times are whole-process medians in milliseconds; `k@N` is karnovelt with N PBKDF2 iterations "
  "(%s: the bundled `libcl.so`; %s: `libcl-test-profile.so` with `LIBCL_TEST_ITERATIONS=%s`), "
  "`openssl@%s` is `openssl pkcs12 -export` with its defaults, `certtool@%s` is "
  "`certtool --to-p12` with its defaults." % (HIGH, LOW, LOW, LOW, HIGH))
w("")
w("k@%s and openssl@%s are each timed twice per input: *on disk* both write into a directory "
  "on the machine's disk (%s), where karnovelt syncs the staged keyset (the toolkit and then "
  "the program, each through its own descriptor) and the destination directory after the "
  "link, and openssl syncs nothing; *tmpfs* both write into a directory under `/dev/shm`, "
  "where a sync costs nothing, so that the two do equal work. The inputs and programs are read "
  "from the disk's page cache in both. The other tools write on disk only." %
  (LOW, LOW, machine.get("disk", "–")))
w("")

# Goals ----------------------------------------------------------------------
r_low = [(ratio(i, K_LOW, OSSL), i) for i in matrix_ids]
r_tmp = [(ratio(i, K_LOW_T, OSSL_T), i) for i in matrix_ids]
# What writing on disk costs each tool over tmpfs, per input, in ms.
d_k = [(diff_ms(i, K_LOW, K_LOW_T), i) for i in matrix_ids]
d_o = [(diff_ms(i, OSSL, OSSL_T), i) for i in matrix_ids]
d_k = [x for x in d_k if x[0] is not None]
d_o = [x for x in d_o if x[0] is not None]


def syncs_ms(id_):
    """What karnovelt's syncs cost on id_: per round, karnovelt's disk-minus-tmpfs time less
    openssl's, median over the rounds, in ms."""
    k = dict((n, v[0]) for n, v in runs.get((id_,) + K_LOW, {}).items())
    kt = dict((n, v[0]) for n, v in runs.get((id_,) + K_LOW_T, {}).items())
    o = dict((n, v[0]) for n, v in runs.get((id_,) + OSSL, {}).items())
    ot = dict((n, v[0]) for n, v in runs.get((id_,) + OSSL_T, {}).items())
    xs = [((k[n] - kt[n]) - (o[n] - ot[n])) * 1000 for n in k if n in kt and n in o and n in ot]
    return median(xs) if xs else None


net = [(syncs_ms(i), i) for i in matrix_ids]
net = [x for x in net if x[0] is not None]
r_high = [(ratio(i, K_HIGH, CERTTOOL), i) for i in matrix_ids]
r_own = [(instr[i]["own"] / instr[i]["floor"], i) for i in matrix_ids]
# The timed ratios as (median, id, spread), for the spans and verdicts.
r_low = [(x.median, i, x) for x, i in r_low if x is not None]
r_tmp = [(x.median, i, x) for x, i in r_tmp if x is not None]
r_high = [(x.median, i, x) for x, i in r_high if x is not None]
r_low_short = [x for x in r_low if parse_id(x[1])[2] in (1, 3)]
r_low_long = [x for x in r_low if parse_id(x[1])[2] == 32]
r_tmp_short = [x for x in r_tmp if parse_id(x[1])[2] in (1, 3)]
r_tmp_long = [x for x in r_tmp if parse_id(x[1])[2] == 32]


def span(rs):
    lo, hi = min(rs), max(rs)
    return "%.2f (%s) to %.2f (%s)" % (lo[0], lo[1], hi[0], hi[1])


def quartile_span(rs):
    """The quartiles of the pair ratios of all inputs in rs, lowest and highest."""
    return "quartiles of the pairs within %.2f to %.2f" % (min(x[2].q1 for x in rs),
                                                           max(x[2].q3 for x in rs))


def verdict(rs, limit):
    bad = sum(1 for x in rs if x[0] > limit)
    return "met on all %d inputs" % len(rs) if bad == 0 else \
        "**missed** on %d of %d inputs" % (bad, len(rs))


# Growth exponents, computed below and summarised here.
chain_base = chain_ids[0][1] if chain_ids else None
chain_exp_instr = growth_exponent([(n - 1, instr[i]["own"] - instr[chain_base]["own"])
                                   for n, i in chain_ids if n > 1]) if chain_base else None
chain_exp_floor = growth_exponent([(n - 1, instr[i]["floor"] - instr[chain_base]["floor"])
                                   for n, i in chain_ids if n > 1]) if chain_base else None
chain_exp_time = growth_exponent([(n - 1, diff_ms(i, K_LOW, K_BASE) or 0)
                                  for n, i in chain_ids if n > 1]) if chain_base else None
pad_base = "rsa2048-plain-c32"
pad_exps = {}
for kind in ("chain", "key"):
    ids = [(s, pad_ids[s][kind]) for s in sorted(pad_ids) if kind in pad_ids[s]]
    if pad_base in instr and ids:
        base_bytes = input_bytes(pad_base)
        pad_exps[kind] = (
            growth_exponent([(input_bytes(i) - base_bytes, instr[i]["own"] - instr[pad_base]["own"])
                             for _, i in ids]),
            growth_exponent([(input_bytes(i) - base_bytes, diff_ms(i, K_LOW, K_BASE) or 0)
                             for _, i in ids]))
rss_checks = []
base_rss = t(pad_base, K_LOW)[2] * 1024 if t(pad_base, K_LOW) else None
for s in sorted(pad_ids):
    for kind, i in sorted(pad_ids[s].items()):
        rss = t(i, K_LOW)[2] * 1024
        extra = input_bytes(i) - input_bytes(pad_base)
        rss_checks.append((i, rss, extra, base_rss + 3 * extra))
instr_exps = [x for x in [chain_exp_instr] + [p[0] for p in pad_exps.values()] if x is not None]
time_exps = [x for x in [chain_exp_time] + [p[1] for p in pad_exps.values()] if x is not None]

w("## Goals")
w("")
w("| Goal | Measured | Verdict |")
w("|---|---|---|")
ON_DISK = ("on disk (karnovelt syncs, openssl does not)", "on disk")
EQUAL = ("both on tmpfs (equal work)", "at equal work")
for rs, limit, chains, (where, said) in ((r_low_short, 0.95, "1 and 3", ON_DISK),
                                         (r_tmp_short, 0.95, "1 and 3", EQUAL),
                                         (r_low_long, 1.10, "32", ON_DISK),
                                         (r_tmp_long, 1.10, "32", EQUAL)):
    if rs:
        w("| k@%s ≤ %.2f × openssl@%s, chains of %s, %s | median ratio %s; %s | %s %s |" % (
            LOW, limit, LOW, chains, where, span(rs), quartile_span(rs), verdict(rs, limit), said))
if r_high:
    w("| k@%s ≤ 1.0 × certtool@%s | median ratio %s; %s | %s |" % (
        HIGH, HIGH, span(r_high), quartile_span(r_high), verdict(r_high, 1.0)))
w("| own instructions ≤ 1.10 × floor | ratio %s | %s |" % (span(r_own), verdict(r_own, 1.10)))
r_own_nl = [((instr[i]["own"] - instr[i]["loader"]) / instr[i]["floor"], i) for i in matrix_ids]
w("| (the same without loading the toolkit) | ratio %s | %s |" % (span(r_own_nl),
                                                                  verdict(r_own_nl, 1.10)))
if instr_exps:
    w("| nothing faster than linear | growth exponents (1 = linear) of the own instructions %s;"
      " of the wall time %s | %s |" % (
          ", ".join("%.2f" % x for x in instr_exps),
          ", ".join("%.2f" % x for x in time_exps) or "–",
          "met (instructions; the wall times are noisier)" if max(instr_exps) <= 1.10
          else "**missed**"))
if rss_checks:
    bad = [c for c in rss_checks if c[1] > c[3]]
    w("| peak memory ≤ 3 × input + constant | largest peak %.1f MB for %.1f MiB of extra input |"
      " %s |" % (max(c[1] for c in rss_checks) / MIB, max(c[2] for c in rss_checks) / MIB,
                 "met on all %d padded inputs" % len(rss_checks) if not bad else
                 "**missed** on %d" % len(bad)))
large_checks = []
for i in large_ids:
    size = file_size(input_files(i)[1])
    large_checks.append((i, size, t(i, K_HIGH)[2] * 1024, 3 * size + 16 * MIB))
if large_checks:
    worst = max(large_checks, key=lambda c: c[2] / c[3])
    bad = [c for c in large_checks if c[2] > c[3]]
    w("| peak memory ≤ 3 × chain file + 16 MiB, chains of 3 large real certificates |"
      " %.1f MiB for a %.1f MiB chain (bound %.1f MiB) at the closest |"
      " %s |" % (worst[2] / MIB, worst[1] / MIB, worst[3] / MIB,
                 "met on all %d chains" % len(large_checks) if not bad else
                 "**missed** on %d of %d chains" % (len(bad), len(large_checks))))
if kdf:
    read_back, floor_s, kdf_ratio = float(kdf[0]), float(kdf[1]), float(kdf[2])
    w("| read-back at %s rounds ≤ 1.10 × %d chained SHA-256 compressions | %.1f ms against"
      " %.1f ms: median ratio %.2f (quartiles %.2f to %.2f) | %s |" % (
          HIGH, 2 * int(HIGH), read_back * 1000, floor_s * 1000, kdf_ratio, float(kdf[3]),
          float(kdf[4]), "met" if kdf_ratio <= 1.10 else "**missed**"))
w("")
if d_k and d_o and net:
    w("Durability on disk (each figure the median over the rounds of an input, where the four "
      "runs follow each other): writing on disk instead of tmpfs adds %.2f ms to k@%s (median over "
      "%d inputs; %.2f to %.2f) and %.2f ms to openssl@%s (%.2f to %.2f), which writes the same "
      "kind of file without syncing; the difference, %.2f ms (median; %.2f to %.2f), is what "
      "karnovelt's syncs of the keyset and of the directory cost in wall time on this disk." % (
          median([x for x, _ in d_k]), LOW, len(d_k), min(d_k)[0], max(d_k)[0],
          median([x for x, _ in d_o]), LOW, min(d_o)[0], max(d_o)[0],
          median([x for x, _ in net]), min(net)[0], max(net)[0]))
    w("")

# Per-input tables -----------------------------------------------------------
w("## Per input: time")
w("")
w("| key | form | chain | k@%s ms | certtool@%s ms | k@%s / certtool |" % (HIGH, HIGH, HIGH))
w("|---|---|---:|---:|---:|---:|")
for i in matrix_ids:
    bits, form, n = parse_id(i)
    w("| %d | %s | %d | %s | %s | %s |" % (
        bits, form, n, ms(t(i, K_HIGH)), ms(t(i, CERTTOOL)),
        fmt_spread(ratio(i, K_HIGH, CERTTOOL))))
w("")
w("## Per input: k@%s against openssl@%s, on disk and on tmpfs" % (LOW, LOW))
w("")
w("Ratios: the median of the pairs, with the first and third quartile in brackets. The last "
  "two columns: what writing on disk adds over tmpfs, in ms, the median over the rounds (noise "
  "of a few tenths of a millisecond either way).")
w("")
w("| key | form | chain | k@%s disk ms | openssl disk ms | ratio disk | k@%s tmpfs ms |"
  " openssl tmpfs ms | ratio tmpfs | k disk − tmpfs | openssl disk − tmpfs |" % (LOW, LOW))
w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for i in matrix_ids:
    bits, form, n = parse_id(i)
    w("| %d | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
        bits, form, n, ms(t(i, K_LOW)), ms(t(i, OSSL)), fmt_spread(ratio(i, K_LOW, OSSL)),
        ms(t(i, K_LOW_T)), ms(t(i, OSSL_T)), fmt_spread(ratio(i, K_LOW_T, OSSL_T)),
        fmt_ms(diff_ms(i, K_LOW, K_LOW_T)), fmt_ms(diff_ms(i, OSSL, OSSL_T))))
w("")
w("## Per input: peak memory and instructions")
w("")
w("Peak RSS in MB (the largest of the runs, as `wait4` reports it to the launcher). "
  "Instructions (callgrind, millions, k@%s): `main` in all, "
  "the calls into the toolkit's 13 entry points (every key derivation is inside them), the "
  "converter's own cost (`main` minus those calls), of which loading the toolkit (`dlopen`, "
  "`dlsym`, `dlclose`), and the floor program's `main` on the same input (`bench/floor.cpp`: "
  "the OpenSSL calls of the key and chain phases and the 16 random bytes of the staging "
  "name)." % LOW)
w("")
w("| key | form | chain | RSS k@%s | RSS k@%s | RSS openssl | RSS certtool | main | toolkit |"
  " own | of which loading | floor | own / floor | own without loading / floor |" % (HIGH, LOW))
w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for i in matrix_ids:
    bits, form, n = parse_id(i)
    c = instr[i]
    w("| %d | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.3f | %.3f |" % (
        bits, form, n, mb(t(i, K_HIGH)), mb(t(i, K_LOW)), mb(t(i, OSSL)), mb(t(i, CERTTOOL)),
        mi(c["main"]), mi(c["toolkit"]), mi(c["own"]), mi(c["loader"]), mi(c["floor"]),
        c["own"] / c["floor"], (c["own"] - c["loader"]) / c["floor"]))
w("")

# Scaling --------------------------------------------------------------------
w("## Scaling with chain length (RSA 2048, plain key)")
w("")
w("| chain | k@%s ms | openssl@%s ms | k@%s tmpfs ms | openssl@%s tmpfs ms | k@%s ms |"
  " certtool@%s ms | RSS k@%s MB | own Minstr | floor Minstr |"
  % (LOW, LOW, LOW, LOW, HIGH, HIGH, LOW))
w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for n, i in chain_ids:
    w("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
        n, ms(t(i, K_LOW)), ms(t(i, OSSL)), ms(t(i, K_LOW_T)), ms(t(i, OSSL_T)), ms(t(i, K_HIGH)),
        ms(t(i, CERTTOOL)), mb(t(i, K_LOW)), mi(instr[i]["own"]), mi(instr[i]["floor"])))
w("")
w("Growth exponent of the increase over the 1-certificate chain against the number of added "
  "certificates (least squares on log-log; 1 = linear): own instructions %s, floor instructions "
  "%s, k@%s time %s (the increase in time taken per round, against a run on the 1-certificate "
  "chain in the same round)." % (fmt_exp(chain_exp_instr), fmt_exp(chain_exp_floor), LOW,
                                 fmt_exp(chain_exp_time)))
w("")
w("## Scaling with input size (karnovelt, %s iterations)" % LOW)
w("")
w("Padded chain: RSA 2048 plain key with the chain of 32, padding text spread over the 32 "
  "gaps before the certificates. Padded key: the RSA 2048 plain key after padding text, with "
  "the chain of 32. Base: the same key and chain without padding (%s bytes, %s ms, %s MB)." %
  (input_bytes(pad_base) if pad_base in instr else "–", ms(t(pad_base, K_LOW)),
   mb(t(pad_base, K_LOW))))
w("")
w("| file size MiB | padded chain ms | RSS MB | own Minstr | padded key ms | RSS MB | own Minstr |"
  " RSS bound MB (3 × extra input + base) |")
w("|---:|---:|---:|---:|---:|---:|---:|---:|")
for s in sorted(pad_ids):
    c, k = pad_ids[s].get("chain"), pad_ids[s].get("key")
    bound = max(base_rss + 3 * (input_bytes(x) - input_bytes(pad_base)) for x in (c, k) if x)
    w("| %g | %s | %s | %s | %s | %s | %s | %.1f |" % (
        s / MIB, ms(t(c, K_LOW)), mb(t(c, K_LOW)), mi(instr[c]["own"]) if c else "–",
        ms(t(k, K_LOW)), mb(t(k, K_LOW)), mi(instr[k]["own"]) if k else "–", bound / MIB))
w("")
for kind, (ei, et) in sorted(pad_exps.items()):
    w("- Padded %s: growth exponent of the increase over the base against the added bytes: "
      "instructions %s, time %s (the increase in time taken per round, against a run on the "
      "base in the same round)." % (kind, fmt_exp(ei), fmt_exp(et)))
w("")
if large_checks:
    w("## Peak memory on large real certificates (karnovelt, %s iterations)" % HIGH)
    w("")
    w("Chains of three certificates (RSA 2048 leaf and two CAs of their own, each issued by the "
      "next) that each carry one private extension of random bytes, verified as a chain; peak "
      "RSS the largest of the runs, as `wait4` reports it to the launcher.")
    w("")
    w("| chain file MiB | peak RSS MiB | bound MiB (3 × file + 16) | peak / bound |")
    w("|---:|---:|---:|---:|")
    for i, size, rss, bound in large_checks:
        w("| %.2f | %.1f | %.1f | %.2f |" % (size / MIB, rss / MIB, bound / MIB, rss / bound))
    w("")
if kdf:
    w("## Key derivation against its floor")
    w("")
    w("`bench/kdf_floor.cpp`, in turns, %s times each: one read-back (`cryptKeysetOpen` read-only "
      "and `cryptGetPrivateKey`) of a keyset that `libcl.so` wrote with %s rounds, and %d chained "
      "SHA-256 compressions through libcrypto (`SHA256_Transform`), each read-back and the "
      "compressions after it a pair; medians %.2f ms and %.2f ms, ratio taken pair by pair %.3f "
      "(quartiles %.3f to %.3f)." % (kdf[5], HIGH, 2 * int(HIGH), float(kdf[0]) * 1000,
                                     float(kdf[1]) * 1000, float(kdf[2]), float(kdf[3]),
                                     float(kdf[4])))
    w("")
w("Plot: `latest.png` (time against chain length, key size and padded file size; peak memory "
  "on large real certificates against its bound).")
w("")

with open(os.path.join(results_dir, "latest.md"), "w") as f:
    f.write("\n".join(out))


# Plot data --------------------------------------------------------------------
def sec(v):
    return "%.6f" % v[0] if v else "NaN"


with open(os.path.join(results_dir, "plot-chain.dat"), "w") as f:
    f.write("# chain k_low k_high openssl certtool k_low_tmpfs openssl_tmpfs (seconds)\n")
    for n, i in chain_ids:
        f.write("%d %s %s %s %s %s %s\n" % (n, sec(t(i, K_LOW)), sec(t(i, K_HIGH)), sec(t(i, OSSL)),
                                            sec(t(i, CERTTOOL)), sec(t(i, K_LOW_T)),
                                            sec(t(i, OSSL_T))))
with open(os.path.join(results_dir, "plot-keysize.dat"), "w") as f:
    f.write("# bits k_low k_high openssl certtool k_low_tmpfs openssl_tmpfs (seconds), chain of 3, "
            "plain key\n")
    for p, i in matrix:
        if p[1] == "plain" and p[2] == 3:
            f.write("%d %s %s %s %s %s %s\n" % (p[0], sec(t(i, K_LOW)), sec(t(i, K_HIGH)),
                                                sec(t(i, OSSL)), sec(t(i, CERTTOOL)),
                                                sec(t(i, K_LOW_T)), sec(t(i, OSSL_T))))
with open(os.path.join(results_dir, "plot-large.dat"), "w") as f:
    f.write("# chain_MiB peak_rss_MiB bound_MiB\n")
    for i, size, rss, bound in large_checks:
        f.write("%.3f %.3f %.3f\n" % (size / MIB, rss / MIB, bound / MIB))
with open(os.path.join(results_dir, "plot-kdf.dat"), "w") as f:
    f.write("# index label milliseconds\n")
    if kdf:
        f.write('0 "read-back" %.3f\n1 "%d compressions" %.3f\n1.9 "1.10 x floor" %.3f\n' % (
            float(kdf[0]) * 1000, 2 * int(HIGH), float(kdf[1]) * 1000, 1.1 * float(kdf[1]) * 1000))
with open(os.path.join(results_dir, "plot-padding.dat"), "w") as f:
    f.write("# MiB chain_s chain_rss_MB key_s key_rss_MB (first row: the unpadded base)\n")
    b = t(pad_base, K_LOW)
    if b:
        f.write("%g %s %s %s %s\n" % (input_bytes(pad_base) / MIB, sec(b), mb(b), sec(b), mb(b)))
    for s in sorted(pad_ids):
        c, k = pad_ids[s].get("chain"), pad_ids[s].get("key")
        f.write("%g %s %s %s %s\n" % (s / MIB, sec(t(c, K_LOW)), mb(t(c, K_LOW)),
                                      sec(t(k, K_LOW)), mb(t(k, K_LOW))))

# The figures behind the tables -----------------------------------------------
PAIRS = (("k_low/openssl", K_LOW, OSSL), ("k_low_tmpfs/openssl_tmpfs", K_LOW_T, OSSL_T),
         ("k_high/certtool", K_HIGH, CERTTOOL))
with open(os.path.join(results_dir, "pairs.tsv"), "w") as f:
    f.write("# id pair pairs median q1 q3 min max (ratios taken pair by pair)\n")
    for i in sorted({k[0] for k in runs}):
        for name, a, b in PAIRS:
            x = ratio(i, a, b)
            if x:
                f.write("%s\t%s\t%d\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\n" % (
                    i, name, x.n, x.median, x.q1, x.q3, x.min, x.max))
with open(os.path.join(results_dir, "times.tsv"), "w") as f:
    f.write("# id tool iterations median_s runs peak_rss_kb\n")
    for k in sorted(times):
        f.write("%s\t%s\t%s\t%.6f\t%d\t%d\n" % (k + times[k]))
