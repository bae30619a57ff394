#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests through ctest and
# the Python tests through pytest (twice: as the module picks its row loop,
# and with every step in the general loop); then, built once more with AddressSanitizer
# and UBSan in build-asan/ (unoptimised so that it builds quickly), the C++
# and Python tests of the input, row view and output layers; last, with
# clang in build-clang/, the module, the C++ tests and the fuzz targets, which
# run briefly (tools/fuzz.sh). Fails when any of them fails.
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
# The general row loop is the reference the fast loop is compared with: the
# whole suite passes through it too, so both stay exact.
echo "== Python tests (pytest), every step through the general row loop"
TARNVEL_NATIVE_LOOP=general PYTHONPATH="$root/build/python" .venv/bin/python -m pytest -q tests "$@" || status=1

# Sanitizer reports go to log files, which tools/sanitizer_logs.py judges:
# any memory or undefined-behaviour error fails the run, and so does every
# leak that the engine's (or a test's) own code allocated; what the
# interpreter and pyarrow keep until the process ends is passed over.
sanitizer_logs="$(mktemp -d)"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0:malloc_context_size=64:exitcode=0:log_path=$sanitizer_logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=0:log_path=$sanitizer_logs/ubsan"
check_sanitizer_logs() {
  local logs=("$sanitizer_logs"/*)
  if [ -e "${logs[0]}" ]; then
    .venv/bin/python tools/sanitizer_logs.py "$root" "${logs[@]}" || status=1
    rm -f "${logs[@]}"
  fi
}

echo "== C++ import, decode, row view and output tests under AddressSanitizer"
# The code that reads producers' Arrow buffers, decodes them and hands them
# on: Arrow C import, source views, cursors, the row view (also as the
# evaluator and lead()/shift() read it) and the output side. The module is
# built there too, for the hosted run below.
asan_tests='^(arrow_c|array_checks|source_view|column_decode|row_cursor|row_view.*|evaluator|dataset_where|shift_builtins|output_.*|frame_loop_.*)_test$'
if cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
     -DTARNVEL_SANITIZE=ON -DTARNVEL_CPP_TEST_PATTERN="$asan_tests" \
     -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null &&
   cmake --build build-asan --target tarnvel_cpp_tests tarnvel_native; then
  (cd build-asan && PYTHONPATH="$site_packages" ctest -R '^tarnvel_cpp_tests$' --output-on-failure) || status=1
  check_sanitizer_logs

  echo "== Python tests of inputs, row view and outputs against the module built with AddressSanitizer"
  # Real pyarrow tables and readers through the sanitized engine (the
  # stress tests of other files would take minutes here), and calls
  # interrupted while their inputs are held.
  LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
    PYTHONPATH="$root/build-asan/python" \
    .venv/bin/python -m pytest -q --noconftest -p no:cacheprovider \
      tests/test_input_sources.py tests/test_row_view_names.py tests/test_output_tables.py \
      tests/test_output_options.py tests/test_shift_builtins.py tests/test_row_loop.py \
      tests/test_execute_frame.py tests/test_frame_calls.py tests/test_frame_statements.py tests/test_frame_outputs.py \
      tests/test_frame_arrays.py tests/test_producer_release.py tests/test_output_passthrough.py \
      tests/test_frame_tape_leaves.py \
      "tests/test_frame_float_bits.py::test_buffers_at_odd_addresses_read_as_any_others" \
      "tests/test_threads_and_interrupts.py::test_the_counting_producer_feeds_a_step_and_is_released_once" \
      "tests/test_threads_and_interrupts.py::test_a_signal_during_the_rows_ends_the_call_with_its_exception" \
      "tests/test_threads_and_interrupts.py::test_keyboard_interrupt_raised_by_an_apply_callable_ends_the_call" \
      "tests/test_loop_differential.py::test_straight_line_programs_agree_with_the_general_loop" \
      "tests/test_loop_differential.py::test_straight_line_programs_over_two_sources_agree_with_the_general_loop" \
      "tests/test_loop_differential.py::test_a_failing_row_inside_a_chunk_gives_the_general_loops_diagnostic" \
      "tests/test_loop_differential.py::test_chunked_rows_with_columns_the_output_reads_one_by_one_agree_with_the_general_loop" \
      "tests/test_loop_differential.py::test_loops_over_arrays_agree_with_the_general_loop" \
      || status=1
  # The chunks' kernels over tables of every numeric kind, sliced buffers
  # and batch edges: a few random steps (each takes seconds here).
  TARNVEL_CHUNK_DIFFERENTIAL_SEEDS=12 \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
    PYTHONPATH="$root/build-asan/python" \
    .venv/bin/python -m pytest -q --noconftest -p no:cacheprovider tests/test_chunk_differential.py -k random \
    || status=1
  check_sanitizer_logs
else
  status=1
fi
rm -rf "$sanitizer_logs"

echo "== clang build and bounded fuzz runs (build-clang/)"
# The second compiler builds the module, the C++ tests and the fuzz
# targets; each fuzz target then runs for a short while over its seeds.
bash tools/fuzz.sh || status=1
exit $status
