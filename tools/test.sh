#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests through ctest and
# the Python tests through pytest; then, built once more with AddressSanitizer
# and UBSan in build-asan/ (unoptimised so that it builds quickly), the C++
# tests of the input, row view and output layers and the Python tests against
# that module. Fails when any of them fails.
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

echo "== C++ import, decode, row view and output tests under AddressSanitizer"
# The code that reads producers' Arrow buffers, decodes them and hands them
# on: Arrow C import, source views, cursors, the row view (also as the
# evaluator reads it) and the output side. The module is built there too, for
# the hosted run below.
asan_pattern='^(arrow_c|source_view|column_decode|row_cursor|row_view|evaluator|dataset_where|output_.*)_test$'
asan_targets=(tarnvel_native)
for source in tests/cpp/*_test.cpp; do
  name="$(basename "$source" .cpp)"
  if [[ $name =~ $asan_pattern ]]; then asan_targets+=("$name"); fi
done
asan_built=1
if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DTARNVEL_SANITIZE=ON -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null || asan_built=0
fi
if [ $asan_built = 1 ] && cmake --build build-asan --target "${asan_targets[@]}"; then
  (cd build-asan &&
    ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest -R "$asan_pattern" --output-on-failure -j"$(nproc)") || status=1

  echo "== Python tests against the module built with AddressSanitizer"
  # Real pyarrow tables and readers through the sanitized engine. The
  # interpreter and pyarrow keep allocations of their own until the process
  # ends, which the leak checker reports; so sanitizer exits are turned off,
  # every report goes to a log, and the run fails on any memory or undefined
  # behaviour error, and on every leak whose allocation passed through the
  # engine's own code.
  reports="$(mktemp -d)"
  LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=64:exitcode=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=0:log_path=$reports/ubsan" \
    PYTHONPATH="$root/build-asan/python" \
    .venv/bin/python -m pytest -q --noconftest -p no:cacheprovider tests || status=1
  if grep -qsE "ERROR: AddressSanitizer|runtime error" "$reports"/*; then
    cat "$reports"/*
    status=1
  elif grep -qsE "tarnvel::|tarnvel_native\.cpython|$root/src/" "$reports"/*; then
    echo "memory allocated by the engine was leaked:"
    cat "$reports"/*
    status=1
  fi
  rm -rf "$reports"
else
  status=1
fi
exit $status
