#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests through ctest, the
# Python tests through pytest, and the C++ tests of the input, row view and
# output layers once more under AddressSanitizer and UBSan (in build-asan/,
# unoptimised so that it builds quickly). Fails when any of them fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh || exit 1

status=0
echo "== C++ unit tests (ctest)"
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1
echo "== Python tests (pytest)"
PYTHONPATH="$root/build/python" .venv/bin/python -m pytest -q tests "$@" || status=1

echo "== C++ import, decode, row view and output tests under AddressSanitizer"
# The code that reads producers' Arrow buffers, decodes them and hands them
# on: Arrow C import, source views, cursors, the row view (also as the
# evaluator reads it) and the output side.
asan_pattern='^(arrow_c|source_view|column_decode|row_cursor|row_view|evaluator|dataset_where|output_.*)_test$'
asan_targets=()
for source in tests/cpp/*_test.cpp; do
  name="$(basename "$source" .cpp)"
  if [[ $name =~ $asan_pattern ]]; then asan_targets+=("$name"); fi
done
if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DTARNVEL_SANITIZE=ON -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null || status=1
fi
if cmake --build build-asan --target "${asan_targets[@]}"; then
  (cd build-asan &&
    ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest -R "$asan_pattern" --output-on-failure -j"$(nproc)") || status=1
else
  status=1
fi
exit $status
