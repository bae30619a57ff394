#!/usr/bin/env bash
# Builds the module and runs the demo step over a pyarrow table.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
PYTHONPATH="$root/build/python" .venv/bin/python bench/demo.py
