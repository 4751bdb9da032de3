#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, ASan + UBSan, build dir build/fuzz)
# and runs them one after the other.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#       Fuzzes each target (all by default) for SECONDS (default 600).
#       New inputs go to $FUZZ_OUT/<target>/corpus, findings to
#       $FUZZ_OUT/<target>/ (crash-*, leak-*, timeout-*, oom-*), libFuzzer's
#       output to $FUZZ_OUT/<target>.log; FUZZ_OUT defaults to
#       /tmp/lumora-fuzz. The committed corpus is only read.
#   scripts/fuzz.sh --brief
#       Runs each target once over its committed corpus (seeds and regression
#       cases) and fails on the first finding. scripts/test.sh calls this.
#
# Run at most one fuzzer at a time: each takes a whole core.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

build=build/fuzz
corpus=tests/fuzz/corpus
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 meson setup "$build" -Dfuzz=true -Dtests=false -Dbuildtype=debugoptimized >/dev/null
fi
ninja -C "$build" -j2 >/dev/null

all_targets=()
for f in tests/fuzz/*_fuzzer.cpp; do
  t="$(basename "$f" _fuzzer.cpp)"
  all_targets+=("$t")
done

dict_args() {
  local dict="tests/fuzz/$1.dict"
  if [ -f "$dict" ]; then echo "-dict=$dict"; fi
}

# -close_fd_mask=2 closes the engine's standard error (its warnings about
# damaged files would flood the output); libFuzzer and the sanitizers
# report through a copy of it.
common=(-close_fd_mask=2 -timeout=10 -rss_limit_mb=2048)
# Stack traces with function names when an llvm-symbolizer is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then
      export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"
      break
    fi
  done
fi

if [ "${1:-}" = "--brief" ]; then
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  for t in "${all_targets[@]}"; do
    # shellcheck disable=SC2046
    if ! "$build/tests/fuzz/${t}_fuzzer" -runs=0 "${common[@]}" $(dict_args "$t") -artifact_prefix="$scratch/" \
        "$corpus/$t" >"$scratch/log" 2>&1; then
      cat "$scratch/log"
      echo "fuzz: $t failed on its corpus" >&2
      exit 1
    fi
  done
  echo "fuzz: ${#all_targets[@]} targets passed over their corpora"
  exit 0
fi

seconds="${1:-600}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then targets=("${all_targets[@]}"); fi
out="${FUZZ_OUT:-/tmp/lumora-fuzz}"

status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/$t/corpus"
  log="$out/$t.log"
  # shellcheck disable=SC2046
  if nice -n 19 "$build/tests/fuzz/${t}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      "${common[@]}" $(dict_args "$t") -artifact_prefix="$out/$t/" "$out/$t/corpus" "$corpus/$t" \
      >"$log" 2>&1; then
    result=ok
  else
    result="FINDING (see $log)"
    status=1
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  secs="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)"
  files="$(find "$out/$t/corpus" "$corpus/$t" -type f | wc -l)"
  echo "fuzz: $t: ${runs:-?} executions, ${secs:-?} s, corpus $files files: $result"
done
exit "$status"
