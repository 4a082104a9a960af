#!/usr/bin/env bash
# Builds the application in release mode and starts it: its window opens on
# the current display. Arguments are passed on (for example --handoff=<ticket>).
set -euo pipefail
cd "$(dirname "$0")/.."

# The window needs a display: say so before the build, not after it.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "korvel-site: no display; start one (for example: Xvfb :1 & export DISPLAY=:1) and run this again." >&2
  exit 1
fi

scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF
cmake --build "$build" -j "${KORVEL_JOBS:-$(nproc)}" --target korvel-site

exec "$build/src/korvel-site" "$@"
