#!/usr/bin/env bash
# Builds everything and runs the whole pipeline on the sample vectors under
# data/: pivotplan designs pivots, dmbalance balances a level of them,
# hashindex builds an index from pivotplan's output and answers a range
# query and a k-NN query, then a summary compares the distances
# the index computed with those of a sequential scan.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset build
bin=build/release/tools
out=build/quickstart
rm -rf "$out"
mkdir -p "$out"
data=data/vectors.txt

echo
echo "== pivotplan: 4 pivots for $data (rho 5, INCREMENTAL) =="
"$bin/pivotplan/pivotplan" VECTOR_L2 "$data" 20 5 INCREMENTAL 4 -1 "$out/vectors"
echo
echo "== dmbalance: one level of those 4 pivots =="
"$bin/dmbalance/dmbalance" VECTOR_L2 "$data" 20 5 "$out/vectors.ref" 4 0,1,2,3 "$out/vectors"

hi="$bin/hashindex/hashindex"
echo
echo "== hashindex build: two levels of two ball partitions each =="
"$hi" build "$out/ix" --type VECTOR_L2 --dims 20 --data "$data" \
  --ref "$out/vectors.ref" --cfg "$out/vectors.cfg" --functions 2,2 \
  --rho 5 --eps 5
head -n 3 "$data" > "$out/queries.txt"

echo
echo "== range query: objects within 25 of the first three data objects =="
"$hi" range "$out/ix" --radius 25 "$out/queries.txt" --stats \
  2> "$out/range.stats" | cut -c 1-60
echo
echo "== 3 nearest neighbours of the same queries =="
"$hi" knn "$out/ix" -k 3 "$out/queries.txt" | cut -c 1-60
"$hi" range "$out/ix" --radius 25 --method sequential "$out/queries.txt" \
  --stats 2> "$out/scan.stats" > /dev/null
"$hi" info "$out/ix" > "$out/info.txt"
figure() { sed -n "s/^$1 *\([0-9-]*\).*/\1/p" "$2" | head -n 1; }
echo
echo "== summary =="
echo "objects stored, with the copies kept for joins: $(figure 'Total number of objects in structure:' "$out/info.txt")"
echo "buckets: $(figure 'Total number of buckets in structure:' "$out/info.txt")"
echo "distances for the range query, index:           $(figure 'Total distance computations:' "$out/range.stats")"
echo "distances for the range query, sequential scan: $(figure 'Total distance computations:' "$out/scan.stats")"
