#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need; only those missing.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libsqlite3-dev sqlite3
  libpq-dev postgresql-15
  libjemalloc-dev
  libspdlog-dev libfmt-dev prometheus-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk ccache
  clang-15 libfuzzer-15-dev
  unicode-data
  nodejs nginx-light caddy
  # the browser test (tests/browser): Chromium, and a font for the Chinese text of the service's
  # pages in its screenshots
  chromium fonts-wqy-microhei
  dpkg-dev file binutils systemd
)
missing=()
# The contract tooling comes from npm; a Node.js that ships its own npm (as NodeSource's does)
# provides it already, and Debian's npm package would conflict with it.
command -v npm >/dev/null 2>&1 || missing+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
