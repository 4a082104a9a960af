#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test. Starts a virtual display for the window tests when none is set.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"

# The sanitizers hold freed memory back from reuse, which hides faults that
# need an address to come back (the decoder once told objects apart by
# address). The common library's tests run once more in an optimised build
# without them, before the main run so that its summary stays the last one.
release=build/test-release
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_BUILD_GUI=OFF \
  -DKORVEL_BUILD_TESTS=ON
cmake --build "$release" -j "$(nproc)" --target korvel_common_tests
"$release/tests/common/korvel_common_tests" --gtest_brief=1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# The web engine's teardown trips one false vptr report in the standard
# library's shared_ptr code (see the suppression file); nothing else is muted.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitizers/webkit-ubsan.supp}

xvfb_pid=
if [[ -z "${DISPLAY:-}" ]]; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  trap '[[ -n $xvfb_pid ]] && kill $xvfb_pid 2>/dev/null || true' EXIT
  # Wait until the server takes connections, not a fixed time.
  for _ in $(seq 100); do
    [[ -S /tmp/.X11-unix/X${display#:} ]] && break
    sleep 0.1
  done
fi

# Window tests on a busy machine can lose their display or paint late; a test
# that fails is run once more before the run counts as failed.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@"
