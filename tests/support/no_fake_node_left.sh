#!/usr/bin/env bash
# Runs after every test that may start the fake node (a CTest fixture clean-up):
# a fake node of this build that still runs outlived the test that started it.
# It is listed, killed, and the run fails.
set -u
fake_node=$(readlink -f "$1")

survivors() {
  local exe dir
  # By the file itself, not its name: a runtime's "node" in a test install is
  # a hard link to the fake node. Bash's -ef compares device and inode without
  # a program per process (the machine runs many).
  for exe in /proc/[0-9]*/exe; do
    [[ $exe -ef $fake_node ]] 2>/dev/null || continue
    dir=${exe%/exe}
    # A zombie has ended; only its parent has yet to collect it.
    [[ $(awk '{print $3}' "$dir/stat" 2>/dev/null) == Z ]] && continue
    echo "${dir#/proc/}"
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
