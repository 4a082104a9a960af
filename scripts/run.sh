#!/usr/bin/env bash
# Builds the project in release mode and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

if [[ -x "$build/src/korvel-site" ]]; then
  exec "$build/src/korvel-site" "$@"
fi
echo "korvel-site: the libraries are built; the application itself is not assembled yet."
