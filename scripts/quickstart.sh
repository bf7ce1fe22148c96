#!/usr/bin/env bash
# Builds the programs and runs the design pipeline on the sample data under
# data/: pivotplan picks four pivots for the vectors and balances each one,
# then dmbalance balances a level of those four pivots together.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset build
bin=build/release/tools
out=build/quickstart
mkdir -p "$out"

echo
echo "== pivotplan: 4 pivots for data/vectors.txt (rho 5, INCREMENTAL) =="
"$bin/pivotplan/pivotplan" VECTOR_L2 data/vectors.txt 20 5 INCREMENTAL 4 -1 "$out/vectors"
echo
echo "== dmbalance: one level of those 4 pivots =="
"$bin/dmbalance/dmbalance" VECTOR_L2 data/vectors.txt 20 5 "$out/vectors.ref" 4 0,1,2,3 "$out/vectors"
echo
echo "== written =="
ls -l "$out"/vectors.ref "$out"/vectors.cfg "$out"/vectors.dump
echo
echo "== first split-function record of $out/vectors.cfg =="
head -n 6 "$out/vectors.cfg"
