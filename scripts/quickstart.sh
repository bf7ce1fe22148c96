#!/usr/bin/env bash
# The first run on a fresh machine: installs the Debian packages that are
# missing, builds hashindex alone, and runs the main job on the sample
# vectors under data/: an index that designs itself (for self-joins within
# 10), range and k-NN queries and a self-join, each checked against a
# sequential scan of the same objects. Ends with a summary of distances and
# times per query as ratios to the scan's. Everything it writes lands in
# build/quickstart/; the compiler's output goes to build/quickstart/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/quickstart
scripts/install_deps.sh

rm -rf "$out"
mkdir -p "$out"
log="$out/build.log"
echo "building hashindex (the compiler's output: $log)"
if ! { cmake --preset release && cmake --build --preset release --target hashindex; } > "$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "the build failed; the whole log is $log" >&2
  exit 1
fi

hi=build/release/tools/hashindex/hashindex
data=data/vectors.txt
dims=20
radius=25
k=3
mu=10
n=$(wc -l < "$data")

now() { date +%s%N; }
# Milliseconds between two now() readings, with three decimals.
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
# The distances a run computed, from its --stats: a search's total, or the
# join's count after every filter.
distances() {
  sed -n -e 's/^Total distance computations: *\([0-9]*\).*/\1/p' \
    -e 's/^Total distance computations with window and pivot and anchor: *\([0-9]*\).*/\1/p' "$1" |
    head -n 1
}
# Answers in an order that does not depend on the search: sorted lines.
canon() { LC_ALL=C sort "$1"; }

echo
echo "== hashindex build --auto: the index designs itself (for self-joins within $mu) =="
"$hi" build "$out/ix" --type VECTOR_L2 --dims $dims --data "$data" \
  --auto --for-mu $mu --plot "$out/ix.svg" 2> "$out/design.txt"
cat "$out/design.txt"
echo "its design: $out/ix.ref, $out/ix.cfg, $out/ix.design; its picture: $out/ix.svg"

# The baseline: the sequential structure over the same objects, which reads
# every object for every query.
"$hi" build "$out/seq" --type VECTOR_L2 --dims $dims --data "$data" --sequential \
  > /dev/null 2>&1

# Every object of the data asked as a query, so that a process's start-up
# weighs little against the queries.
queries=$data
m=$n

# run NAME INDEX COMMAND...: the answers in $out/NAME.out, --stats in
# $out/NAME.stats, the wall time in ms in $out/NAME.ms.
run() {
  local name=$1
  shift
  local t0 t1
  t0=$(now)
  "$hi" "$@" --stats > "$out/$name.out" 2> "$out/$name.stats"
  t1=$(now)
  ms "$t0" "$t1" > "$out/$name.ms"
}
run range "range" "$out/ix" --radius $radius "$queries"
run range.scan "range" "$out/seq" --radius $radius "$queries"
run knn "knn" "$out/ix" -k $k "$queries"
run knn.scan "knn" "$out/seq" -k $k "$queries"
run join "join" "$out/ix" --mu $mu --distances

# The scan's self-join: every object's answers within mu from the sequential
# structure, each pair once (the object itself dropped), in the join's
# OBJECT1 OBJECT2 DISTANCE form with the two objects in a fixed order.
"$hi" range "$out/seq" --radius 0 "$queries" > "$out/self.out"
t0=$(now)
"$hi" range "$out/seq" --radius $mu "$queries" > "$out/join.scan.raw"
t1=$(now)
ms "$t0" "$t1" > "$out/join.scan.ms"
# A nested-loop join computes each pair's distance once.
echo "Total distance computations: $((n * (n - 1) / 2))" > "$out/join.scan.stats"
awk -F'\t' '
  NR == FNR { if (!($1 in self)) self[$1] = $3; next }
  $3 == self[$1] && $2 + 0 == 0 && !(($1) in dropped) { dropped[$1] = 1; next }
  { a = self[$1]; b = $3; if (a > b) { t = a; a = b; b = t }
    print a "\t" b "\t" $2 }' "$out/self.out" "$out/join.scan.raw" |
  LC_ALL=C sort | awk 'NR % 2 == 1' > "$out/join.scan.out"
awk -F'\t' '{ a = $1; b = $2; if (a > b) { t = a; a = b; b = t }
  print a "\t" b "\t" $3 }' "$out/join.out" | LC_ALL=C sort > "$out/join.sorted"

same() { if cmp -s <(canon "$1") <(canon "$2"); then echo yes; else echo NO; fi; }
range_same=$(same "$out/range.out" "$out/range.scan.out")
knn_same=$(same "$out/knn.out" "$out/knn.scan.out")
join_same=$(same "$out/join.sorted" "$out/join.scan.out")

# Answer lines are QUERY DISTANCE OBJECT; long objects are cut, visibly.
shorten() { awk '{ if (length($0) > 60) print substr($0, 1, 57) "..."; else print }'; }
echo
echo "== range query: objects within $radius of the first data object =="
awk -F'\t' '$1 == 0 && c++ < 5' "$out/range.out" | shorten
echo
echo "== its $k nearest neighbours =="
awk -F'\t' '$1 == 0' "$out/knn.out" | shorten
echo
echo "== self-join: every pair within $mu =="
echo "$(wc -l < "$out/join.out") pairs; the first ones, as OBJECT1 OBJECT2 DISTANCE:"
awk 'NR <= 3' "$out/join.out" | awk -F'\t' '{printf "%.40s...\t%.40s...\t%s\n", $1, $2, $3}'

# row LABEL NAME PER: distances and time per PER (queries, or 1 for the
# join) for the index and the scan, their ratios, and whether the answers
# are the scan's.
row() {
  local di ds ti ts
  di=$(distances "$out/$2.stats")
  ds=$(distances "$out/$2.scan.stats")
  ti=$(cat "$out/$2.ms")
  ts=$(cat "$out/$2.scan.ms")
  printf '%-22s %10s %10s %7s %10s %10s %7s  %s\n' "$1" \
    "$(awk -v d="$di" -v p="$3" 'BEGIN { printf "%.1f", d / p }')" \
    "$(awk -v d="$ds" -v p="$3" 'BEGIN { printf "%.1f", d / p }')" \
    "$(ratio "$di" "$ds")" \
    "$(awk -v t="$ti" -v p="$3" 'BEGIN { printf "%.4f", t / p }')" \
    "$(awk -v t="$ts" -v p="$3" 'BEGIN { printf "%.4f", t / p }')" \
    "$(ratio "$ti" "$ts")" "$4"
}
design=$(sed -n 's/^design: \(.*\), seed.*/\1/p' "$out/design.txt")
echo
echo "== summary =="
echo "objects:  $n vectors of $dims components, $m queries (each object in turn)"
echo "design:   $design (designed in $(sed -n 's/^design time: //p' "$out/design.txt"))"
printf '%-22s %10s %10s %7s %10s %10s %7s  %s\n' "" "distances" "" "" "ms" "" "" "answers"
printf '%-22s %10s %10s %7s %10s %10s %7s  %s\n' "" "index" "scan" "ratio" "index" "scan" "ratio" "= scan's"
row "range r=$radius, per query" range "$m" "$range_same"
row "$k-NN, per query" knn "$m" "$knn_same"
row "self-join mu=$mu" join 1 "$join_same"
echo "(times are whole runs of the program, its start included; the scan's self-join"
echo " is a range query of every object over the sequential structure, and its"
echo " distances those of a nested loop, n(n-1)/2. On $n objects a scan is cheap: the"
echo " index's time pays off on larger data, see \"Speed\" in the README.)"
[ "$range_same$knn_same$join_same" = yesyesyes ] || {
  echo "the index's answers differ from the scan's: see $out/" >&2
  exit 1
}
