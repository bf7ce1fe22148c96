#!/usr/bin/env bash
# Builds the programs and runs them on the sample data sets under data/.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset build
bin=build/release/tools

echo
echo "== Sample data sets =="
"$bin/datainfo/datainfo" VECTOR_L2 data/vectors.txt 20
"$bin/datainfo/datainfo" URL data/urls.txt
"$bin/datainfo/datainfo" TEXT data/words.txt
"$bin/datainfo/datainfo" DNA data/proteins.txt
