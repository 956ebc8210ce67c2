#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the same under AddressSanitizer
# and UndefinedBehaviorSanitizer. Set SKIP_SANITIZE=1 to run only the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The API document: the pinned npm tooling (Redocly for the lint, Prism for the contract test
# in tests/contract), then the lint.
npm ci --no-audit --no-fund --loglevel=error
REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true node_modules/.bin/redocly lint api/openapi.yaml

jobs=$(nproc)
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}
run build

# ---- package: the .deb of the plain build, its contents and its systemd unit ----
bash scripts/package-check.sh build

if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run build-sanitize -DSANITIZE=ON
fi
