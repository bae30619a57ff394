#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang into build-clang/ (lightly
# optimised, with AddressSanitizer, UBSan and libFuzzer coverage of all engine
# code), then runs each target for a bounded time over its seed corpus, the
# two side by side. Fails when the build fails or a fuzz run finds a fault;
# the input that caused it is kept in build-clang/fuzz-findings/.
#
#   bash tools/fuzz.sh            # 20 seconds per target
#   FUZZ_SECONDS=600 bash tools/fuzz.sh
#
# New inputs the runs discover go to a temporary folder, so the seed corpora
# in fuzz/corpus/ stay as committed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh >/dev/null || exit 1  # clang, libFuzzer and the environment

seconds="${FUZZ_SECONDS:-20}"
build=build-clang
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
         -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DTARNVEL_FUZZ=ON \
         -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null &&
       cmake --build "$build" --target fuzz_typed_program fuzz_execute_block_payload; }; then
  echo "clang build failed" >&2
  exit 1
fi

# The payload target embeds an interpreter that imports pyarrow.
site_packages="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
findings="$build/fuzz-findings"
mkdir -p "$findings"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# Set here, not inherited: a caller's sanitizer settings (log files, exit
# code 0) would hide what the fuzzer finds.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_target() {
  local target="$1"
  mkdir -p "$scratch/$target"
  # -runs bounds a run on a fast machine; -timeout flags an input that takes
  # seconds over these tiny tables as a fault (a hang), and -rss_limit_mb one
  # that needs gigabytes.
  PYTHONPATH="$site_packages" "$build/fuzz/fuzz_$target" \
    -max_total_time="$seconds" -runs=2000000 -timeout=10 -rss_limit_mb=2048 \
    -dict=fuzz/payload.dict -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$scratch/$target" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1
}

targets=(typed_program execute_block_payload)
declare -A runs
for target in "${targets[@]}"; do
  echo "== fuzzing $target for ${seconds}s"
  run_target "$target" &
  runs[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  if ! wait "${runs[$target]}"; then
    status=1
    tail -n 60 "$scratch/$target.log"
    echo "fuzz target $target found a fault; the input is in $findings/" >&2
    echo "rerun it: PYTHONPATH=$site_packages $build/fuzz/fuzz_$target $findings/$target-<file>" >&2
  else
    echo "$target: $(grep -E '^(Done|stat::number_of_executed_units)' "$scratch/$target.log" | tail -n 1)"
  fi
done
exit $status
