#!/usr/bin/env bash
# Runs after every test that may start the fake node (a CTest fixture clean-up):
# a fake node of this build that still runs outlived the test that started it.
# It is listed, killed, and the run fails.
set -u
fake_node=$(readlink -f "$1")

survivors() {
  local exe pid
  for dir in /proc/[0-9]*; do
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    exe=${exe% (deleted)}
    [[ $exe == "$fake_node" ]] || continue
    pid=${dir#/proc/}
    # A zombie has ended; only its parent has yet to collect it.
    [[ $(awk '{print $3}' "$dir/stat" 2>/dev/null) == Z ]] && continue
    echo "$pid"
  done
}

# A process stopped by the last test's clean-up may take a moment to go.
for _ in $(seq 40); do
  left=$(survivors)
  [[ -z $left ]] && exit 0
  sleep 0.05
done

echo "fake node processes left running by the tests:"
for pid in $left; do
  echo "  $pid: $(tr '\0' ' ' < /proc/$pid/cmdline 2>/dev/null)"
  kill -KILL "$pid" 2>/dev/null
done
exit 1
