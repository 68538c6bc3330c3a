#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test with ctest.
# Extra arguments go to ctest (e.g. -R archive).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
