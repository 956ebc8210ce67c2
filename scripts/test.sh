#!/usr/bin/env bash
# Installs what is missing, lints the API document, then builds and runs every test in three
# builds: plain (build/), AddressSanitizer with UndefinedBehaviorSanitizer (build-sanitize/)
# and ThreadSanitizer (build-tsan/). Between them it checks the Debian package of the plain
# build (scripts/package-check.sh) and compiles the service with clang-15's thread-safety
# analysis (build-tsa/); last comes a bounded run of every fuzz target (scripts/fuzz.sh).
# SKIP_SANITIZE=1 leaves out the sanitizer builds, SKIP_FUZZ=1 the fuzz run; JOBS limits
# parallelism.
#
# Each step is one function called from the list at the bottom; a new step is a new function
# and one more line there.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}  # JOBS: build and test parallelism, all cores by default

# Configures and builds one build directory: build DIR [cmake options...]
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Runs every test of a built directory: check DIR [command prefix...]
check() {
  local dir=$1; shift
  "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

step_install() {
  bash scripts/install-deps.sh
}

# The API document: the pinned npm tooling (Redocly for the lint, Prism for the contract test
# in tests/contract), then the lint.
step_api_document() {
  npm ci --no-audit --no-fund --loglevel=error
  REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true node_modules/.bin/redocly lint api/openapi.yaml
}

step_plain() {
  build build
  check build
}

# The .deb of the plain build, its contents and its systemd unit.
step_package() {
  bash scripts/package-check.sh build
}

# The locking rules of core/mutex.hpp, checked by clang-15's thread-safety analysis: the
# service compiles with every breach an error, and a deliberate breach must be refused.
step_thread_safety() {
  local cxx=clang++-15
  cmake -S . -B build-tsa -G Ninja -DCMAKE_CXX_COMPILER=$cxx -DTHREAD_SAFETY=ON >/dev/null
  cmake --build build-tsa -j "$jobs" --target vantrelle-sync
  local out
  if out=$($cxx -std=c++2b -fsyntax-only -Wthread-safety -Werror=thread-safety -Iserver/sync \
      tests/thread_safety/breach.cpp 2>&1) || ! grep -q 'Werror,-Wthread-safety' <<<"$out"; then
    echo "thread-safety: the analysis did not refuse tests/thread_safety/breach.cpp:" >&2
    echo "$out" >&2
    return 1
  fi
}

step_asan() {
  build build-sanitize -DSANITIZE=address
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 check build-sanitize
}

# ThreadSanitizer's runtime refuses to start when the kernel places mappings where its shadow
# memory must go (kernels with many bits of mmap randomisation). Without address randomisation
# it always can, so that is the fallback, for this process tree only.
tsan_prefix() {
  local probe=build-tsan/core_tests
  if "$probe" --gtest_list_tests >/dev/null 2>&1; then
    return 0
  fi
  if setarch "$(uname -m)" -R "$probe" --gtest_list_tests >/dev/null 2>&1; then
    echo "setarch $(uname -m) -R"
    return 0
  fi
  echo "ThreadSanitizer cannot start here, not even without address randomisation:" >&2
  "$probe" --gtest_list_tests >&2 || true
  return 1
}

step_tsan() {
  build build-tsan -DSANITIZE=thread
  local prefix
  prefix=$(tsan_prefix)
  # halt_on_error: the first race ends the test binary (exit 66), so no report goes unseen.
  # Child processes started by the process tests inherit these options.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" check build-tsan $prefix
}

step_install
step_api_document
step_plain
step_package
step_thread_safety
if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  step_asan
  step_tsan
fi
# A bounded run of every fuzz target (see scripts/fuzz.sh). Set SKIP_FUZZ=1 to leave it out.
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh
fi
