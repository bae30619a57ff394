#!/usr/bin/env bash
# Prepares the benchmark: the project itself (tools/setup.sh builds the
# module into build/), then a virtual environment of its own at .venv-bench
# with pyarrow and the engines it is measured against. The peers live only
# there, so neither the module nor its tests can come to depend on them.
# Safe to run again; it only does what is missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash tools/setup.sh

if [ ! -x .venv-bench/bin/python ] || ! .venv-bench/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  rm -rf .venv-bench
  # The interpreter the project's environment was made from, so the module
  # built for it loads here too.
  "$(.venv/bin/python -c 'import sys; print(sys._base_executable)')" -m venv .venv-bench
fi
# DuckDB calls Python functions in SQL (bench.py's w8) only with numpy.
if ! .venv-bench/bin/python -c 'import pyarrow, duckdb, polars, numpy' 2>/dev/null; then
  .venv-bench/bin/python -m pip install -q --upgrade pip
  .venv-bench/bin/python -m pip install -q pyarrow duckdb polars numpy
fi
