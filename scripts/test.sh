#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test. Starts a virtual display for the window tests when none is set.
# Ends with a summary of every suite; its last line is
# "total: P passed, F failed[, S skipped]", and the status is not zero when
# anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/test
# Warnings fail the build here (and so in CI): the project's code stays free of them.
# The window suites are asked for by name: a build directory once configured
# without them would otherwise keep leaving them out.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_TESTS=ON -DKORVEL_WERROR=ON \
  -DKORVEL_BUILD_GUI=ON
cmake --build "$build" -j "$(nproc)"

# The sanitizers hold freed memory back from reuse, which hides faults that
# need an address to come back (the decoder once told objects apart by
# address). The common library's tests run once more in an optimised build
# without them.
release=build/test-release
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_BUILD_GUI=OFF \
  -DKORVEL_BUILD_TESTS=ON -DKORVEL_WERROR=ON
cmake --build "$release" -j "$(nproc)" --target korvel_common_tests

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# The web engine's teardown trips one false vptr report in the standard
# library's shared_ptr code (see the suppression file); nothing else is muted.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitizers/webkit-ubsan.supp}

# Each run of tests keeps its output, exit status and per-test results here
# for the summary: a failure early in a long run must not be left hundreds of
# lines above a later run's "100% tests passed".
results=$(mktemp -d)
xvfb_pid=
display_file=
clean_up() {
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if [[ -n $display_file ]]; then rm -f "$display_file"; fi
  rm -rf "$results"
}
trap clean_up EXIT

if [[ -z "${DISPLAY:-}" ]]; then
  # The server picks a free display number itself and writes it once it
  # takes connections. A number of our own choosing can belong to a server
  # that is already there (another test run on this machine): its socket
  # then looks ready, and our window tests lose that display when it ends.
  display_file=$(mktemp)
  Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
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

# run_tests NAME PROGRAM COMMAND...: runs COMMAND, shows its output, and keeps
# in $run (made here) its output, its exit status and its JUnit results,
# which COMMAND writes to $run/junit.xml. Tests the listing of the main build
# does not name belong to PROGRAM.
runs=0
run_tests() {
  local name=$1 program=$2
  shift 2
  echo "$name" >"$run/title"
  echo "$program" >"$run/program"
  set +o pipefail
  "$@" 2>&1 | tee "$run/output.log"
  echo "${PIPESTATUS[0]}" >"$run/status"
  set -o pipefail
}
next_run() {
  runs=$((runs + 1))
  run=$results/$runs-$1
  mkdir "$run"
}
list_tests() {
  ctest --test-dir "$build" --show-only=json-v1 >"$run/tests.json" 2>/dev/null || rm -f "$run/tests.json"
}
# Without a choice of tests each run runs its whole suite, and a suite
# without tests (not built, left out of the build) fails it. Arguments that
# choose tests (-R, -E, -L, -I, ...) may leave one of the runs empty; the
# summary fails the run when none of them ran a test.
no_tests=error
for arg in "$@"; do
  case $arg in
    -R* | -E* | -L* | -I* | -U | --tests-regex* | --exclude-regex* | --label-* | --tests-information* | --union | \
      --tests-from-file* | --exclude-from-file* | -FA* | -FS* | -FC* | --fixture-exclude-*) no_tests=ignore ;;
  esac
done
select_tests() {
  if [[ $no_tests == ignore ]]; then echo "$*" >"$run/selection"; fi
}

next_run release
run_tests release korvel_common_tests \
  "$release/tests/common/korvel_common_tests" --gtest_brief=1 --gtest_output="xml:$run/junit.xml"

# Headless suites run once: a race there must show as a failure.
next_run headless
list_tests
select_tests "$@"
run_tests headless headless \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE window --no-tests=$no_tests \
  --output-junit "$run/junit.xml" "$@"

# Window tests on a busy machine can paint late; a window test that fails is
# run once more before the run counts as failed (the summary names it).
next_run window
list_tests
select_tests "$@"
run_tests window window \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L window --repeat until-pass:2 --no-tests=$no_tests \
  --output-junit "$run/junit.xml" "$@"

# The last lines: every suite, the verdict, and the totals. The status is not
# zero when any run failed, whatever the summary reads.
status=0
scripts/test_summary.py "$results"/* || status=1
for run in "$results"/*; do
  [[ $(cat "$run/status") == 0 ]] || status=1
done
exit $status
