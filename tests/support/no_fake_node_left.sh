#!/usr/bin/env bash
# Runs after every test that may start the fake node (a CTest fixture clean-up):
# a fake node of this build that still runs outlived the test that started it.
# It is listed, killed, and the run fails.
set -u
fake_node=$(readlink -f "$1")

survivors() {
  local exe dir
  # One find over /proc, not a program per process: the machine runs many.
  while IFS= read -r exe; do
    dir=${exe%/exe}
    # A zombie has ended; only its parent has yet to collect it.
    [[ $(awk '{print $3}' "$dir/stat" 2>/dev/null) == Z ]] && continue
    echo "${dir#/proc/}"
  done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$fake_node*" 2>/dev/null)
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
