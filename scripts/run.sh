#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service on its defaults
# (127.0.0.1:8787, ./sync.db) or on what the environment sets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target vantrelle-sync
exec ./build/vantrelle-sync
