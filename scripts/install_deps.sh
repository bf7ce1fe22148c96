#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the bindings need,
# when any is missing: the one list that the quick start and CI share, so
# that the test command runs after the quick start on a fresh machine.
set -euo pipefail

build=(cmake g++ ninja-build pkg-config libcli11-dev libxxhash-dev libhdf5-dev
  libopenmpi-dev openmpi-bin)
tests=(libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  pybind11-dev python3-dev python3-numpy python3-pytest)

packages=("${build[@]}" "${tests[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "installing the missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "these packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  }
  sudo="sudo"
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
