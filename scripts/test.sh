#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ unit tests, pytest, and
# each fuzz target over its committed corpus. The exit code is that of the
# first failing step; pytest's "no tests collected" exit code 5 stays a
# failure.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
meson test -C build/pip --print-errorlogs
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider
bash scripts/fuzz.sh --brief
