#!/usr/bin/env bash
# Configures and builds into build/ (programs in build/bin/, tests in
# build/tests/). Extra arguments go to cmake --build (e.g. a target name).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/CMakeCache.txt ]; then
  cmake --preset default >/dev/null
fi
cmake --build build "$@"
