#!/usr/bin/env bash
# Builds the quantizer benchmarks in release mode and runs them side by side
# with the NumPy baseline, printing the figures and the ratios. Both sides
# report their best repetition, which is the least disturbed by other work.
#   BUILD_DIR   build directory to use (default build/bench)
#   PYTHON      interpreter with NumPy (default /usr/bin/python3)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="${BUILD_DIR:-build/bench}"
python="${PYTHON:-/usr/bin/python3}"

if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" -Dbuildtype=release -Dbenchmarks=true -Dtests=false >/dev/null
fi
ninja -C "$build" -j2 >/dev/null

out="$(mktemp --suffix=.json)"
log="$(mktemp --suffix=.log)"
trap 'rm -f "$out" "$log"' EXIT
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) (2 cores; other work skews the figures)"
if ! "$build/bench/quantizer_bench" --benchmark_out="$out" --benchmark_out_format=json \
    --benchmark_min_time=0.5 --benchmark_repetitions=5 >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
"$python" bench/quantizer_numpy_baseline.py --lumora-json "$out" --module-dir "$build/src/python"
