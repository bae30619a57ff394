#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests through ctest and
# the Python tests through pytest (twice, side by side: as the module picks
# its row loop, and with every step in the general loop); then, built once
# more with clang, AddressSanitizer, UBSan and libFuzzer coverage in
# build-clang/, the C++ and Python tests of the input, row view, row loop and
# output layers against that build, and the fuzz targets for a short while
# each (tools/fuzz.sh). Fails when any of them fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh || exit 1

status=0
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Runs a command in the background with its output kept aside; finish()
# waits for it, prints its output and records a failure. Two at a time keep
# both cores of a small machine busy with the (single-threaded) test runs.
# A command started in the background would ignore SIGINT, which the tests
# of interrupted steps send; it gets the default back.
declare -A started
start() {
  local name="$1"; shift
  env --default-signal=INT "$@" >"$scratch/$name.log" 2>&1 &
  started[$name]=$!
}
finish() {
  local name="$1"
  wait "${started[$name]}" || status=1
  cat "$scratch/$name.log"
}

echo "== C++ unit tests (ctest)"
# The embedded interpreter of the C++ tests sees the environment's pyarrow,
# so the tests that hand tables to pyarrow run too.
site_packages="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
(cd build && PYTHONPATH="$site_packages" ctest --output-on-failure) || status=1

# The general row loop is the reference the fast loop is compared with: the
# whole suite passes through it too, so both stay exact.
start pytest_frame env PYTHONPATH="$root/build/python" \
  .venv/bin/python -m pytest -q --basetemp="$scratch/frame" tests "$@"
start pytest_general env TARNVEL_NATIVE_LOOP=general PYTHONPATH="$root/build/python" \
  .venv/bin/python -m pytest -q -p no:cacheprovider --basetemp="$scratch/general" tests "$@"
echo "== Python tests (pytest)"
finish pytest_frame
echo "== Python tests (pytest), every step through the general row loop"
finish pytest_general

echo "== clang build with AddressSanitizer, UBSan and fuzzing coverage (build-clang/)"
# The code that reads producers' Arrow buffers, decodes them and hands them
# on: Arrow C import, source views, cursors, the row view (also as the
# evaluator and lead()/shift() read it), the frame loop and the output side.
# The module is built there too, for the hosted runs below, and so are the
# fuzz targets.
asan_tests='^(arrow_c|array_checks|source_view|column_decode|row_cursor|row_view.*|evaluator|dataset_where|shift_builtins|output_.*|frame_loop_.*)_test$'
if ! { cmake -S . -B build-clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
         -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DTARNVEL_FUZZ=ON \
         -DTARNVEL_CPP_TEST_PATTERN="$asan_tests" \
         -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null &&
       cmake --build build-clang --target tarnvel_native tarnvel_cpp_tests \
         fuzz_typed_program fuzz_execute_block_payload; }; then
  echo "clang build failed" >&2
  exit 1
fi

# Sanitizer reports go to log files, which tools/sanitizer_logs.py judges:
# any memory or undefined-behaviour error fails the run, and so does every
# leak that the engine's (or a test's) own code allocated; what the
# interpreter and pyarrow keep until the process ends is passed over.
sanitizer_logs="$scratch/sanitizer"
mkdir -p "$sanitizer_logs"
# clang's shared ASan runtime (named by architecture in older layouts, by
# target directory in newer ones) and its symbolizer, where installed.
clang_runtime_dir="$(clang++ -print-runtime-dir)"
clang_asan_runtime="$clang_runtime_dir/libclang_rt.asan-x86_64.so"
[ -e "$clang_asan_runtime" ] || clang_asan_runtime="$clang_runtime_dir/libclang_rt.asan.so"
symbolizer="$(dirname "$(readlink -f "$(command -v clang++)")")/llvm-symbolizer"
[ -x "$symbolizer" ] || symbolizer="$(command -v llvm-symbolizer || true)"
# Allocations are traced through frame pointers, which the engine and the
# C++ tests keep; the interpreter and pyarrow have none, so under them each
# allocation's stack is unwound from the debug information (slower, but a
# leak's owner is found).
asan_options="detect_leaks=1:detect_stack_use_after_return=1:malloc_context_size=64:exitcode=0:log_path=$sanitizer_logs/asan"
sanitizer_env=(
  ASAN_OPTIONS="$asan_options:fast_unwind_on_malloc=1"
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=0:log_path=$sanitizer_logs/ubsan"
  ASAN_SYMBOLIZER_PATH="$symbolizer")
check_sanitizer_logs() {
  local logs=("$sanitizer_logs"/*)
  if [ -e "${logs[0]}" ]; then
    .venv/bin/python tools/sanitizer_logs.py "$root" "${logs[@]}" || status=1
    rm -f "${logs[@]}"
  fi
}

echo "== C++ import, decode, row view, row loop and output tests under AddressSanitizer"
(cd build-clang && env "${sanitizer_env[@]}" PYTHONPATH="$site_packages" ctest -R '^tarnvel_cpp_tests$' --output-on-failure) || status=1
check_sanitizer_logs

# Real pyarrow tables and readers through the sanitized engine (the stress
# tests of other files would take minutes here), calls interrupted while
# their inputs are held, the chunks' kernels over tables of every numeric
# kind, sliced buffers and batch edges (sixteen random steps: each takes
# seconds here), random steps over buffers at odd addresses with garbage
# under missing rows, and steps that fail alike in both loops: two runs
# side by side, each interpreter with the sanitizers' runtime loaded first.
sanitized_pytest=(env "${sanitizer_env[@]}" ASAN_OPTIONS="$asan_options:fast_unwind_on_malloc=0"
  LD_PRELOAD="$clang_asan_runtime" PYTHONPATH="$root/build-clang/python"
  .venv/bin/python -m pytest -q --noconftest -p no:cacheprovider)
start asan_inputs "${sanitized_pytest[@]}" --basetemp="$scratch/asan_inputs" \
  tests/test_input_sources.py tests/test_row_view_names.py tests/test_output_tables.py \
  tests/test_output_options.py tests/test_shift_builtins.py tests/test_row_loop.py \
  tests/test_producer_release.py tests/test_output_passthrough.py \
  "tests/test_threads_and_interrupts.py::test_the_counting_producer_feeds_a_step_and_is_released_once" \
  "tests/test_threads_and_interrupts.py::test_a_signal_during_the_rows_ends_the_call_with_its_exception" \
  "tests/test_threads_and_interrupts.py::test_keyboard_interrupt_raised_by_an_apply_callable_ends_the_call" \
  "tests/test_threads_and_interrupts.py::test_keyboard_interrupt_inside_a_python_producer_ends_the_call" \
  "tests/test_threads_and_interrupts.py::test_other_exceptions_of_a_python_producer_still_become_a_diagnostic" \
  "tests/test_loop_differential.py::test_straight_line_programs_agree_with_the_general_loop" \
  "tests/test_loop_differential.py::test_straight_line_programs_over_two_sources_agree_with_the_general_loop" \
  "tests/test_loop_differential.py::test_a_failing_row_inside_a_chunk_gives_the_general_loops_diagnostic" \
  "tests/test_loop_differential.py::test_chunked_rows_with_columns_the_output_reads_one_by_one_agree_with_the_general_loop" \
  "tests/test_loop_differential.py::test_loops_over_arrays_agree_with_the_general_loop"
start asan_frame env TARNVEL_CHUNK_DIFFERENTIAL_SEEDS=16 "${sanitized_pytest[@]}" --basetemp="$scratch/asan_frame" \
  tests/test_execute_frame.py tests/test_frame_calls.py tests/test_frame_statements.py tests/test_frame_outputs.py \
  tests/test_frame_arrays.py tests/test_frame_tape_leaves.py \
  "tests/test_frame_float_bits.py::test_buffers_at_odd_addresses_read_as_any_others" \
  "tests/test_chunk_differential.py::test_random_straight_line_steps_agree_bit_for_bit" \
  tests/test_hostile_inputs.py tests/test_loops_fail_alike.py
echo "== Python tests of inputs, row view, row loop and outputs against the module built with AddressSanitizer"
finish asan_inputs
finish asan_frame
check_sanitizer_logs

echo "== bounded fuzz runs (build-clang/)"
bash tools/fuzz.sh || status=1
exit $status
