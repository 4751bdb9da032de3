#!/usr/bin/env bash
# Builds the engine, the C++ unit tests and the extension with
# AddressSanitizer and UndefinedBehaviorSanitizer in build/asan, then runs
# the C++ tests and the Python suite against that build. Any finding fails
# the run. Extra arguments go to pytest (e.g. -k search, -x).
#
# The Python interpreter itself is not instrumented, so the ASan runtime is
# preloaded for it (a report then goes to stderr, which pytest captures: run
# with -s to see it when a test process dies); leak detection is off there because the interpreter
# keeps its own allocations alive until exit. The C++ tests run with leak
# detection on. The sanitized package is found first through PYTHONPATH,
# ahead of the release build installed in .venv (checked below), and child
# processes started by the crash tests inherit both settings.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh  # packages and .venv; the release build it makes is not used here

build=build/asan
if [ ! -f "$build/meson-private/coredata.dat" ]; then
  # b_lundef=false: the extension module leaves the Python and sanitizer
  # symbols to the loading process.
  meson setup "$build" -Dbuildtype=debugoptimized -Db_sanitize=address,undefined -Db_lundef=false \
    -Dtests=true -Dbenchmarks=false >/dev/null
fi
ninja -C "$build" -j2

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 meson test -C "$build" --print-errorlogs

# libstdc++ is preloaded too: the interpreter does not link it, and ASan
# must find the real __cxa_throw when it starts, or the first C++ exception
# aborts the process.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
export ASAN_OPTIONS=detect_leaks=0
# The package is pure Python around the compiled lumora._lumora: assemble it
# from the sources and the sanitized module.
pkg="$here/$build/pkg"
rm -rf "$pkg"
mkdir -p "$pkg/lumora"
# Every pure-Python part of the package, whatever its name.
for part in "$here"/src/python/lumora/*; do
  ln -s "$part" "$pkg/lumora/"
done
ln -s "$here/$build"/src/python/_lumora*.so "$pkg/lumora/"
export PYTHONPATH="$pkg${PYTHONPATH:+:$PYTHONPATH}"
loaded="$(.venv/bin/python -c 'import lumora._lumora; print(lumora._lumora.__file__)')"
case "$loaded" in
  "$here/$build/"*) ;;
  *) echo "sanitize: expected the extension from $build, got $loaded" >&2; exit 1 ;;
esac
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider "$@"
