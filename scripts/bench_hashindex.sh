#!/usr/bin/env bash
# Runs hashindex as a user would on a generated set of clustered 20-d vectors
# (default 100 000): pivotplan, build, 100 range and 10-NN queries and both
# self-joins, against the sequential structure; prints wall time, peak memory
# and distances computed per step, and checks the index's answers against the
# scan's (a benchmark, not a test: it reports a mismatch and goes on).
#
# Usage: scripts/bench_hashindex.sh [objects] [build_dir]
#        (defaults 100000, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
build=${2:-build/release}
cmake --build "$build" --target pivotplan hashindex >/dev/null
pp="$build/tools/pivotplan/pivotplan"
hi="$build/tools/hashindex/hashindex"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Fixed seed: the same data on every run. The queries are data objects moved
# a little, so that each has near neighbours.
python3 - "$work" "$n" <<'EOF'
import random, sys
out, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261221)
centres = [[rng.uniform(0, 100) for _ in range(20)] for _ in range(40)]
rows = []
for _ in range(n):
    c = rng.choice(centres)
    s = rng.choice([2.0, 5.0, 10.0])
    rows.append([x + rng.gauss(0, s) for x in c])
with open(out + "/vectors.txt", "w") as f:
    for r in rows:
        f.write(" ".join("%.4f" % x for x in r) + "\n")
with open(out + "/queries.txt", "w") as f:
    for r in rng.sample(rows, 100):
        f.write(" ".join("%.4f" % (x + rng.gauss(0, 1)) for x in r) + "\n")
EOF

# step NAME STATSFILE command...: runs the command with its answers in
# $work/NAME.out, prints its wall time, peak memory and distance count.
step() {
  local name=$1 stats=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" \
    >"$work/$name.out" 2>"$stats"
  local secs rss dists
  read -r secs rss <"$work/$name.time"
  # The window join reports its computed distances on its last such line.
  dists=$(sed -n -e 's/^Total distance computations: *\([0-9]*\).*/\1/p' \
    -e 's/^Total distance computations with window and pivot and anchor: *//p' \
    "$stats" | head -n 1)
  printf "%-16s %8.2f s %8.1f MB  %12s distances  %9d lines\n" "$name" \
    "$secs" "$(echo "$rss / 1024" | bc -l)" "${dists:--}" \
    "$(wc -l <"$work/$name.out")"
}

same() {  # compares two answer files, order of equal distances aside
  if cmp -s <(sort "$work/$1.out") <(sort "$work/$2.out"); then
    echo "  $1 = $2"
  else
    echo "  MISMATCH: $1 and $2 differ"
  fi
}

v="$work/vectors.txt" q="$work/queries.txt"
echo "$n vectors of 20 components, 100 queries"
step pivotplan /dev/null "$pp" VECTOR_L2 "$v" 20 4 INCREMENTAL 8 -1 "$work/p"
step build "$work/build.err" "$hi" build "$work/ix" --type VECTOR_L2 \
  --dims 20 --data "$v" --ref "$work/p.ref" --cfg "$work/p.cfg" \
  --functions 4,4 --rho 4 --eps 8
step build-scan "$work/scan.err" "$hi" build "$work/seq" --type VECTOR_L2 \
  --dims 20 --data "$v" --sequential
echo "files: $(du -b "$work"/ix.1.db "$work"/ix.1.idx |
  awk '{printf "%s %.1f MB  ", $2, $1 / 1e6}' | sed "s|$work/||g")"

step range-r10 "$work/r.stats" "$hi" range "$work/ix" --radius 10 "$q" --stats
step range-scan "$work/rs.stats" "$hi" range "$work/seq" --radius 10 "$q" --stats
same range-r10 range-scan
step knn-k10 "$work/k.stats" "$hi" knn "$work/ix" -k 10 "$q" --stats
step knn-scan "$work/ks.stats" "$hi" knn "$work/seq" -k 10 "$q" --stats
# Ties at the 10th distance may be broken differently; compare distances.
if cmp -s <(cut -f 1,2 "$work/knn-k10.out") <(cut -f 1,2 "$work/knn-scan.out"); then
  echo "  knn-k10 = knn-scan (query numbers and distances)"
else
  echo "  MISMATCH: knn-k10 and knn-scan differ"
fi

step join-window "$work/jw.stats" "$hi" join "$work/ix" --mu 8 --stats
step join-range "$work/jr.stats" "$hi" join "$work/ix" --mu 8 --method range --stats
# The two methods may name a pair in either order.
for f in join-window join-range; do
  awk -F'\t' '{ print ($1 < $2) ? $1 "\t" $2 : $2 "\t" $1 }' "$work/$f.out" |
    sort >"$work/$f.pairs"
done
if cmp -s "$work/join-window.pairs" "$work/join-range.pairs"; then
  echo "  join-window = join-range"
else
  echo "  MISMATCH: join-window and join-range differ"
fi
