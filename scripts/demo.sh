#!/usr/bin/env bash
# Sets everything up, then runs the demo against a database in ./demo_db.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
.venv/bin/python scripts/demo.py "${1:-demo_db}"
