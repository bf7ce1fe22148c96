#!/usr/bin/env bash
# Times pivotplan with INCREMENTAL and 4 pivots on a generated set of 100 000
# 20-dimensional vectors and on 20 000 generated words, and counts the
# distances such a run computes (with pivotplan_count, the same work on the
# same module behind a counting distance hook), printing distances per second.
#
# Usage: scripts/bench_pivotplan.sh [build_dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cmake --build "$build" --target pivotplan pivotplan_count >/dev/null
bin="$build/tools/pivotplan"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Fixed seeds: the same data sets on every run and machine.
python3 - "$work" <<'EOF'
import random, sys
out = sys.argv[1]

rng = random.Random(20240601)
centres = [[rng.uniform(0, 100) for _ in range(20)] for _ in range(50)]
with open(out + "/vectors.txt", "w") as f:
    for _ in range(100000):
        c = rng.choice(centres)
        s = rng.choice([2.0, 5.0, 10.0])
        f.write(" ".join("%.4f" % (x + rng.gauss(0, s)) for x in c) + "\n")

rng = random.Random(20240602)
onsets = "b c d f g h j k l m n p r s t v w z br cr dr fr gr pr tr st sp sk pl cl bl ch sh th".split()
vowels = "a e i o u ai ea ee oo ou ie".split()
codas = ["", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ng", "ck"]
with open(out + "/words.txt", "w") as f:
    for _ in range(20000):
        n = rng.choice([1, 2, 2, 3, 3, 4])
        w = "".join(rng.choice(onsets) + rng.choice(vowels) + rng.choice(codas)
                    for _ in range(n))
        f.write(w + "\n")
EOF

run() {  # name type file dims rho
  local name=$1 type=$2 file=$3 dims=$4 rho=$5
  local t0 t1
  t0=$(date +%s.%N)
  "$bin/pivotplan" "$type" "$file" "$dims" "$rho" INCREMENTAL 4 -1 \
    "$work/$name" >"$work/$name.log"
  t1=$(date +%s.%N)
  "$bin/pivotplan_count" "$type" "$file" "$dims" "$rho" INCREMENTAL 4 1 \
    >/dev/null 2>"$work/$name.count"
  local own count secs load
  own=$(sed -n 's/^Time: //p' "$work/$name.log")
  load=$(sed -n 's/^load_seconds=//p' "$work/$name.count")
  count=$(sed -n 's/^distances=\([0-9]*\) .*/\1/p' "$work/$name.count")
  secs=$(sed -n 's/.* seconds=//p' "$work/$name.count")
  awk -v n="$name" -v w="$(echo "$t1 - $t0" | bc)" -v own="$own" \
    -v c="$count" -v s="$secs" -v l="$load" 'BEGIN {
      printf "%-8s pivotplan wall %.3f s (its own Time: %s s)\n", n, w, own
      printf "%-8s counted run: %d distances in %.3f s after %.3f s of loading => %.3g distances/s\n", n, c, s, l, c / s
    }'
}

run vectors VECTOR_L2 "$work/vectors.txt" 20 5
run words TEXT "$work/words.txt" 0 1
