#!/usr/bin/env bash
# Builds and runs the BM25 micro-benchmarks on the WordNet corpus
# (apt-get install wordnet-base; scripts/setup.sh installs it).
#   BUILD_DIR   build directory to use (default build/bench)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="${BUILD_DIR:-build/bench}"
if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" -Dbuildtype=release -Dbenchmarks=true -Dtests=false >/dev/null
fi
ninja -C "$build" -j2 bench/text_bench >/dev/null
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) (2 cores; other work skews the figures)"
"$build/bench/text_bench" "$@"
