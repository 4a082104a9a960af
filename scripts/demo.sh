#!/usr/bin/env bash
# The whole road without the product's back end: a local stand-in back end made
# from the test fixtures (it serves a small runtime whose gateway is the tests'
# fake `node`, one agent, one store skill and a default model) and the
# application pointed at it, in a throw-away home directory.
#
# Needs a display (DISPLAY). Type into the page what the stand-in prints;
# closing the window ends the demo. It prints the command that hands a ticket
# to the running demo, as the product's launcher would. KORVEL_DEMO_KEEP=1 keeps the demo's home;
# KORVEL_DEMO_BUILD names another build directory (default build/demo).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${DISPLAY:-}" ]]; then
  echo "demo: no DISPLAY; run it on a desktop (or under Xvfb with DISPLAY set)" >&2
  exit 1
fi

scripts/install-deps.sh

build=${KORVEL_DEMO_BUILD:-build/demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_SANITIZE=OFF -DKORVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "${KORVEL_JOBS:-$(nproc)}" --target korvel-site korvel_demo_backend korvel_fake_node

app=$(find "$build" -type f -name korvel-site -perm -u+x | head -n 1)
backend=$(find "$build" -type f -name korvel_demo_backend -perm -u+x | head -n 1)
if [[ -z $app || -z $backend ]]; then
  echo "demo: korvel-site or korvel_demo_backend was not built" >&2
  exit 1
fi

# A home of its own: the application keeps everything under ~/.korvel, and
# its single-instance socket and settings must not meet a real instance's.
home=$(mktemp -d "${TMPDIR:-/tmp}/korvel-demo-XXXXXX")
mkdir -m 0700 "$home/xdg-runtime"
backend_pid=

stop_demo() {
  # A runtime the application left running (a quit without closing the
  # window) leads its own process group.
  local pid_file=$home/.korvel/runtime/openclaw.pid
  if [[ -s $pid_file ]]; then
    local gateway
    gateway=$(tr -dc '0-9' <"$pid_file")
    [[ -n $gateway ]] && kill -TERM -- "-$gateway" 2>/dev/null || true
  fi
  if [[ -n $backend_pid ]]; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  if [[ ${KORVEL_DEMO_KEEP:-0} == 1 ]]; then
    echo "demo: home kept in $home"
  else
    rm -rf "$home"
  fi
}
trap stop_demo EXIT

"$backend" --home "$home" --ready-file "$home/demo-backend.json" &
backend_pid=$!
for _ in $(seq 300); do
  [[ -s $home/demo-backend.json ]] && break
  kill -0 "$backend_pid" 2>/dev/null || { echo "demo: the stand-in back end did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s $home/demo-backend.json ]] || { echo "demo: the stand-in back end did not start" >&2; exit 1; }

# The application's whole environment. A second launch finds the running
# demo only with the same HOME and XDG_RUNTIME_DIR (its rendezvous socket
# lives there), so the hand-off command below is printed from this very list.
app=$(realpath "$app")
demo_env=(HOME="$home" XDG_RUNTIME_DIR="$home/xdg-runtime"
  XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache")

echo
echo "Starting korvel-site with HOME=$home"
echo "To hand a ticket (40 hexadecimal digits) to the running demo, run:"
printf '  env -u KORVEL_SESSION_RUNTIME_DIR -u KORVEL_OPENCLAW_DEV_PATH'
printf ' %q' "${demo_env[@]}" DISPLAY="$DISPLAY" "$app"
printf ' --handoff=%s\n' '<ticket>'
echo "  for example with --handoff=0123456789abcdef0123456789abcdef01234567"
env -u KORVEL_SESSION_RUNTIME_DIR -u KORVEL_OPENCLAW_DEV_PATH "${demo_env[@]}" "$app" "$@"
