#!/usr/bin/env bash
# Installs the release build into a temporary prefix and builds a small
# application against it twice, with find_package(mhindex) and with
# pkg-config, then runs both (they compare range queries with brute force);
# and the README's application example, which must be the README's text.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
prefix=$(mktemp -d /tmp/mhindex-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for f in bin/hashindex bin/hashindex-mpi bin/pivotplan bin/dmbalance include/mhindex/HHash.h \
    lib/libmhindex.a lib/libmhindex_data.a lib/pkgconfig/mhindex.pc \
    lib/cmake/mhindex/mhindexConfig.cmake; do
  [ -e "$prefix/$f" ] || { echo "check_install: $f was not installed" >&2; exit 1; }
done
cmake -S examples/install_check -B "$prefix/app-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/app-cmake" > /dev/null
mkdir -p "$prefix/run"
"$prefix/app-cmake/install_check" "$prefix/run"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" c++ -std=c++17 \
  examples/install_check/main.cpp -o "$prefix/app-pc" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs mhindex)
rm -f "$prefix"/run/*
"$prefix/app-pc" "$prefix/run"

# The example in the README is examples/readme/main.cpp, character for
# character: the README's copy is what a reader types in.
example=examples/readme/main.cpp
if ! cmp -s "$example" <(awk '/^<!-- example: examples\/readme\/main.cpp -->$/ { on = 1; next }
    on && /^```cpp$/ { body = 1; next } body && /^```$/ { exit } body { print }' README.md); then
  echo "check_install: README's example is not $example" >&2
  exit 1
fi
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" c++ -std=c++17 -Wall -Wextra "$example" \
  -o "$prefix/readme-example" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs mhindex)
(cd "$prefix/run" && rm -f ./* && "$prefix/readme-example")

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
echo "check_install: the installed tree builds applications both ways"
