#!/usr/bin/env bash
# Builds the module and runs the demo step over a pyarrow table.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
echo "tools/demo.sh: setting up first; missing system packages, if any, are installed with sudo apt-get"
bash tools/setup.sh
PYTHONPATH="$root/build/python" .venv/bin/python bench/demo.py
