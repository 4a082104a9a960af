#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test. Starts a virtual display for the window tests when none is set.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/test
# Warnings fail the build here (and so in CI): the project's code stays free of them.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_TESTS=ON -DKORVEL_WERROR=ON
cmake --build "$build" -j "$(nproc)"

# The sanitizers hold freed memory back from reuse, which hides faults that
# need an address to come back (the decoder once told objects apart by
# address). The common library's tests run once more in an optimised build
# without them, before the main run so that its summary stays the last one.
release=build/test-release
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_BUILD_GUI=OFF \
  -DKORVEL_BUILD_TESTS=ON -DKORVEL_WERROR=ON
cmake --build "$release" -j "$(nproc)" --target korvel_common_tests
"$release/tests/common/korvel_common_tests" --gtest_brief=1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# The web engine's teardown trips one false vptr report in the standard
# library's shared_ptr code (see the suppression file); nothing else is muted.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitizers/webkit-ubsan.supp}

xvfb_pid=
display_file=
if [[ -z "${DISPLAY:-}" ]]; then
  # The server picks a free display number itself and writes it once it
  # takes connections. A number of our own choosing can belong to a server
  # that is already there (another test run on this machine): its socket
  # then looks ready, and our window tests lose that display when it ends.
  display_file=$(mktemp)
  Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  trap '[[ -n $xvfb_pid ]] && kill $xvfb_pid 2>/dev/null; rm -f "$display_file"' EXIT
  for _ in $(seq 300); do
    [[ -s $display_file ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  display_number=$(head -n 1 "$display_file")
  if [[ -z $display_number ]]; then
    echo "the virtual display did not start" >&2
    exit 1
  fi
  export DISPLAY=:$display_number
fi

status=0
# Headless suites run once: a race there must show as a failure.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE window "$@" || status=1
# Window tests on a busy machine can paint late; a window test that fails is
# run once more before the run counts as failed.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L window --repeat until-pass:2 "$@" || status=1
exit $status
