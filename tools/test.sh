#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests through ctest and
# the Python tests through pytest. Fails when either fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh || exit 1

status=0
echo "== C++ unit tests (ctest)"
# The embedded interpreter of the C++ tests sees the environment's pyarrow,
# so the tests that hand tables to pyarrow run too.
site_packages="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
(cd build && PYTHONPATH="$site_packages" ctest --output-on-failure) || status=1
echo "== Python tests (pytest)"
PYTHONPATH="$root/build/python" .venv/bin/python -m pytest -q tests "$@" || status=1
exit $status
