#!/usr/bin/env bash
# Builds everything and runs the whole pipeline on the sample vectors under
# data/: hashindex designs an index for the data by itself (for self-joins
# within 10, which the range and k-NN queries use as well), builds it,
# answers a range query, a k-NN query and a self-join, then a summary
# compares the distances the index computed with those of a sequential scan.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset build
bin=build/release/tools
out=build/quickstart
rm -rf "$out"
mkdir -p "$out"
data=data/vectors.txt

hi="$bin/hashindex/hashindex"
echo
echo "== hashindex build --auto: the index designs itself (for self-joins within 10) =="
"$hi" build "$out/ix" --type VECTOR_L2 --dims 20 --data "$data" \
  --auto --for-mu 10 --plot "$out/ix.svg"
echo "its design: $out/ix.ref, $out/ix.cfg, $out/ix.design; its picture: $out/ix.svg"
head -n 3 "$data" > "$out/queries.txt"
# Answer lines are QUERY DISTANCE OBJECT; long objects are cut, visibly.
shorten() { awk '{ if (length($0) > 60) print substr($0, 1, 57) "..."; else print }'; }

echo
echo "== range query: objects within 25 of the first three data objects =="
"$hi" range "$out/ix" --radius 25 "$out/queries.txt" --stats \
  2> "$out/range.stats" | shorten
echo
echo "== 3 nearest neighbours of the same queries =="
"$hi" knn "$out/ix" -k 3 "$out/queries.txt" | shorten
echo
echo "== self-join: every pair within 10 (the window join needs mu <= 2*rho, eps >= mu) =="
"$hi" join "$out/ix" --mu 10 --distances > "$out/pairs.txt"
echo "$(wc -l < "$out/pairs.txt") pairs; the first ones, as OBJECT1 OBJECT2 DISTANCE:"
head -n 3 "$out/pairs.txt" | awk -F'\t' '{printf "%.40s...\t%.40s...\t%s\n", $1, $2, $3}'

# The baseline: the sequential structure over the same objects, which scans
# every page for every query.
"$hi" build "$out/seq" --type VECTOR_L2 --dims 20 --data "$data" --sequential
"$hi" range "$out/seq" --radius 25 "$out/queries.txt" --stats \
  2> "$out/scan.stats" > /dev/null
"$hi" info "$out/ix" --blocks > "$out/info.txt"
figure() { sed -n "s/^$1 *\([0-9-]*\).*/\1/p" "$2" | head -n 1; }
echo
echo "== summary =="
echo "objects:                           $(wc -l < "$data")"
echo "stored, with the copies for joins: $(figure 'Total number of objects in structure:' "$out/info.txt")"
echo "buckets:                           $(figure 'Total number of buckets in structure:' "$out/info.txt")"
echo "distances computed by the range query of the 3 queries:"
echo "  index:           $(figure 'Total distance computations:' "$out/range.stats")"
echo "  sequential scan: $(figure 'Total distance computations:' "$out/scan.stats")"
