#!/usr/bin/env bash
# Installs the release build into a temporary prefix and builds applications
# against it as users do: the engine's small application twice, with
# find_package(mhindex) and with pkg-config (it compares range queries with
# brute force); the README's examples, which must be the README's text,
# each compared with brute force; the Python module. Then builds the library
# alone, with the lookups of every optional package disabled, installs it and
# builds the README's first example against that.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
prefix=$(mktemp -d /tmp/mhindex-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for f in bin/hashindex bin/hashindex-mpi bin/pivotplan bin/dmbalance \
    include/mhindex/mhindex.h include/mhindex/engine/HHash.h include/mhindex/HHash.h \
    lib/libmhindex.a lib/libmhindex_data.a lib/libmhindex_api.a lib/pkgconfig/mhindex.pc \
    lib/cmake/mhindex/mhindexConfig.cmake; do
  [ -e "$prefix/$f" ] || { echo "check_install: $f was not installed" >&2; exit 1; }
done
cmake -S examples/install_check -B "$prefix/app-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/app-cmake" > /dev/null
mkdir -p "$prefix/run"
"$prefix/app-cmake/install_check" "$prefix/run"
pc() { PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --cflags --libs mhindex; }
c++ -std=c++17 examples/install_check/main.cpp -o "$prefix/app-pc" $(pc "$prefix")
rm -f "$prefix"/run/*
"$prefix/app-pc" "$prefix/run"

# The examples in the README are these files, character for character: the
# README's copy is what a reader types in.
readme_copy() {
  awk -v want="<!-- example: $1 -->" '$0 == want { on = 1; next }
    on && /^```cpp$/ { body = 1; next } body && /^```$/ { exit } body { print }' README.md
}
c++ -std=c++17 -O2 examples/install_check/brute_force.cpp -o "$prefix/brute_force"
run_example() {  # PREFIX NAME: builds examples/NAME/main.cpp against PREFIX, checks its answers
  local p=$1 name=$2 src=examples/$2/main.cpp
  if ! cmp -s "$src" <(readme_copy "$src"); then
    echo "check_install: README's example is not $src" >&2
    exit 1
  fi
  c++ -std=c++17 -O2 -Wall -Wextra "$src" -o "$p/ex-$name" $(pc "$p")
  rm -rf "$p/run-$name" && mkdir -p "$p/run-$name"
  (cd "$p/run-$name" && "$p/ex-$name") > "$p/out-$name"
  "$prefix/brute_force" "$name" < "$p/out-$name"
}
run_example "$prefix" readme
run_example "$prefix" hamming
# The engine's own example (the interface of hooks and orvix).
engine=examples/engine/main.cpp
cmp -s "$engine" <(readme_copy "$engine") ||
  { echo "check_install: README's example is not $engine" >&2; exit 1; }
c++ -std=c++17 -Wall -Wextra "$engine" -o "$prefix/engine-example" $(pc "$prefix")
(cd "$prefix/run" && rm -f ./* && "$prefix/engine-example")

# The Python module, when the build made one, imported from the prefix.
site="$prefix/lib/python3/dist-packages"
if compgen -G "$site/mhindex*.so" > /dev/null; then
  rm -f "$prefix"/run/*
  PYTHONPATH="$site" /usr/bin/python3 - "$prefix/run/py" <<'PY'
import sys
import numpy as np
import mhindex
X = np.random.default_rng(3).normal(size=(500, 6)).astype(np.float32)
ix = mhindex.Index.build(sys.argv[1], X, for_k=5)
ids, d = ix.knn(X[7], k=5)
want = np.sort(np.sqrt(((X - X[7]) ** 2).sum(1)))[:5]
assert np.allclose(d, want, atol=1e-5), (d, want)
assert ids[0] == 7
PY
  echo "check_install: the installed Python module answers as brute force"
fi

# The library alone: a compiler, CMake and libxxhash; the lookups of the
# programs', the bindings' and the tests' packages disabled, so that any
# left in the library's configuration fails here.
lib="$prefix/library-only"
cmake -S . -B "$lib/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMH_BUILD_TOOLS=OFF -DMH_BUILD_MPI=OFF -DMH_BUILD_PYTHON=OFF -DMH_WITH_HDF5=OFF \
  -DMH_BUILD_TESTS=OFF -DMH_BUILD_BENCHMARKS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_HDF5=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_MPI=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON > "$lib.log" 2>&1 ||
  { cat "$lib.log" >&2; echo "check_install: the library alone does not configure" >&2; exit 1; }
cmake --build "$lib/build" -j "$(nproc)" > "$lib.log" 2>&1 ||
  { tail -30 "$lib.log" >&2; echo "check_install: the library alone does not build" >&2; exit 1; }
cmake --install "$lib/build" --prefix "$lib/prefix" > /dev/null
run_example "$lib/prefix" readme
echo "check_install: the installed tree builds applications both ways, and the library alone builds"
