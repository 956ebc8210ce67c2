#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp, clang-15 with ASan and UBSan) in their own
# build directory and runs each for a bounded time from its seed corpus fuzz/corpus/<target>/
# (or fuzz/corpus/<target without "_fuzz">/).
# Every seed is replayed first, so a crash kept in the corpus fails the run at once. Exits
# non-zero when any target crashes; the crashing input is kept under
# <build dir>/fuzz-work/<target>/artifacts/. The seed corpora are only read.
#
#   FUZZ_SECONDS   time per target (default 15)
#   FUZZ_TARGETS   targets to run, blank-separated (default: all)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
#   FUZZ_JOBS      build parallelism (default: all cores)
# Further arguments go to every target, e.g. "-fork=4 -ignore_crashes=1" for a long run.
# Dictionaries: fuzz/<target>.dict, else fuzz/<first word of the name>.dict (json.dict for
# json_*). Extra libFuzzer flags of a target, one per line: fuzz/<target>.options.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}
dir=${FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-15 -DFUZZ=ON "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "${FUZZ_JOBS:-$(nproc)}"

# Readable stacks in the crash reports.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-15 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
  done
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

targets=${FUZZ_TARGETS:-$(for s in fuzz/*_fuzz.cpp; do basename "$s" .cpp; done)}
status=0
for target in $targets; do
  work="$dir/fuzz-work/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$work/artifacts/")
  for dict in "fuzz/$target.dict" "fuzz/${target%%_*}.dict"; do
    if [ -f "$dict" ]; then args+=(-dict="$dict"); break; fi
  done
  if [ -f "fuzz/$target.options" ]; then
    while read -r flag; do
      case $flag in ''|'#'*) ;; *) args+=("$flag") ;; esac
    done < "fuzz/$target.options"
  fi
  corpora=("$work/corpus")
  for seeds in "fuzz/corpus/$target" "fuzz/corpus/${target%_fuzz}"; do
    if [ -d "$seeds" ]; then corpora+=("$seeds"); break; fi
  done
  if "$dir/fuzz/$target" "${args[@]}" "$@" "${corpora[@]}" >"$work/log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' | tail -1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$work/log" | tail -1)
    echo "fuzz ok    $target: ${runs:-?} runs, ${cov:-no coverage line}"
  else
    echo "fuzz FAIL  $target (log: $work/log)"
    grep -E -A4 'invariant broken|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer: (timeout|out-of-memory)' "$work/log" | head -n 20
    status=1
  fi
done
exit $status
