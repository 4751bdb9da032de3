#!/usr/bin/env bash
# Installs everything Lumora needs on a fresh Debian machine and builds the
# package into .venv. Safe to rerun: apt runs only when a package is missing,
# and the venv is reused.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

packages=(
  build-essential g++ pkg-config ninja-build meson python3-mesonpy
  python3-dev python3-venv python3-pip python3-numpy python3-pytest python3-hypothesis
  pybind11-dev libtbb-dev libzstd-dev zlib1g-dev libstemmer-dev libicu-dev
  nlohmann-json3-dev libsimdjson-dev liburiparser-dev libopenblas-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-faiss python3-hnswlib
  python3-snowballstemmer snowball-data wordnet-base python3-xapian
  clang-16 libclang-rt-16-dev libfuzzer-16-dev
  python3-distributed
  python3-matplotlib
  python3-mypy
  strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  /usr/bin/python3 -m venv --system-site-packages .venv
fi

# meson-python reconfigures the build directory whenever its native file is
# present, and fails outright when that directory holds no build tree: start
# clean in that case.
if [ ! -f build/pip/meson-private/coredata.dat ]; then
  rm -f .mesonpy-native-file.ini .venv/.lumora-installed
fi
mkdir -p build  # meson-python creates build/pip but not its parent

# Rebuild only when a source file is newer than the last install stamp.
stamp=.venv/.lumora-installed
if [ ! -f "$stamp" ] || [ -n "$(find pyproject.toml meson.build meson_options.txt src -newer "$stamp" -print -quit 2>/dev/null)" ]; then
  MAKEFLAGS=-j2 .venv/bin/pip install --no-build-isolation --no-deps -q \
    --config-settings=setup-args=-Dbuildtype=release --config-settings=builddir=build/pip .
  touch "$stamp"
fi
