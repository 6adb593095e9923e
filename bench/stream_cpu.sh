#!/usr/bin/env bash
# Streaming CPU against the bare decode, in one run:
#   bench/stream_cpu.sh SECONDS [VALUES]
# Starts the simulated camera (1920x1080, 25 frames a second, H.264) with the Home
# Assistant and vision stand-ins on 127.0.0.1, then runs quillet and the bare
#   gst-launch-1.0 rtspsrc ! decodebin ! videoconvert ! video/x-raw,format=BGR ! fakesink
# side by side on the same stream. Once quillet has locked the display layout it
# measures the CPU time of both processes over the same SECONDS and prints
# quillet's as a ratio of the bare pipeline's, with the frames quillet processed.
#
# VALUES is the camera's timeline, SPO2/HR pairs shown for 8 seconds each. The
# default holds an implausible reading (SpO2 45), which quillet must reject
# without leaving its pace; "97/72,96/75,98/70" is a timeline without one.
set -euo pipefail

usage() {
  echo "usage: bench/stream_cpu.sh SECONDS [SPO2/HR,SPO2/HR,...]" >&2
  exit 2
}
seconds="${1:-}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
values="${2:-97/72,96/75,45/75,98/70}"
[[ "$values" =~ ^[0-9]+/[0-9]+(,[0-9]+/[0-9]+)*$ ]] || usage
change_every=8

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${BUILD_DIR:-build}"
BUILD_DIR="${BUILD_DIR:-build}" "$root/scripts/build" quillet quillet_demo_peers >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/quillet-cpu.XXXXXX")"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    # Bounded: whatever has not ended 10 s after SIGTERM is killed.
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# CPU time (user + system, all threads) of a process, in clock ticks. The name in
# parentheses may hold spaces, so the fields are counted after it.
ticks() {
  local stat
  stat="$(cat "/proc/$1/stat")" || return 1
  stat="${stat##*) }"
  awk '{ print $12 + $13 }' <<<"$stat"
}

# Running and not yet a zombie waiting to be reaped.
alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

setsid "$build/quillet_demo_peers" --env "$work/peers.env" --change-every "$change_every" \
  --size 1920x1080 --fps 25 --values "$values" >"$work/peers.out" 2>&1 </dev/null &
peers_pid=$!
pids+=("$peers_pid")
for _ in $(seq 1 100); do
  [ -s "$work/peers.env" ] && break
  alive "$peers_pid" || { cat "$work/peers.out" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/peers.env" ] || { echo "stream_cpu: the simulated camera did not start" >&2; exit 1; }
# shellcheck disable=SC1091
. "$work/peers.env"

cat >"$work/config.yaml" <<YAML
camera:
  rtsp_url: "$DEMO_RTSP_URL"
home_assistant:
  url: "$DEMO_HA_URL"
  token: "$DEMO_HA_TOKEN"
YAML
chmod 600 "$work/config.yaml"
if [ -n "${DEMO_GEMINI_BASE_URL:-}" ]; then
  export GEMINI_API_BASE_URL="$DEMO_GEMINI_BASE_URL" GEMINI_API_KEY="$DEMO_GEMINI_KEY"
fi

# /timing prints one row per frame that reaches the processor, which counts them.
(cd "$work" && QUILLET_REVIEW_PORT=127.0.0.1:0 exec "$build/quillet" /timing) \
  >"$work/quillet.out" 2>&1 </dev/null &
quillet_pid=$!
pids+=("$quillet_pid")
gst-launch-1.0 -q rtspsrc location="$DEMO_RTSP_LOCATION" user-id="$DEMO_RTSP_USER" \
  "user-pw=$DEMO_RTSP_PASSWORD" latency=0 ! decodebin ! videoconvert ! \
  video/x-raw,format=BGR ! fakesink >"$work/bare.out" 2>&1 </dev/null &
bare_pid=$!
pids+=("$bare_pid")

# The steady state begins once the layout is locked; detection at start is not
# what is measured.
locked=""
for _ in $(seq 1 600); do
  alive "$quillet_pid" || break
  if grep -q "Detection complete" "$work/quillet.out"; then locked=1; break; fi
  sleep 0.1
done
if [ -z "$locked" ]; then
  echo "stream_cpu: quillet did not lock the display layout within 60 s:" >&2
  tail -n 20 "$work/quillet.out" "$work/bare.out" "$work/peers.out" >&2
  exit 1
fi
sleep 2
for pid in "$quillet_pid" "$bare_pid"; do
  alive "$pid" || { echo "stream_cpu: a process ended before the measurement" >&2; tail -n 20 "$work/quillet.out" "$work/bare.out" >&2; exit 1; }
done

rows() { grep -c '^#[0-9]' "$work/quillet.out" || true; }
rejected() { grep -c 'Invalid values' "$work/quillet.out" || true; }
q0="$(ticks "$quillet_pid")"
b0="$(ticks "$bare_pid")"
r0="$(rows)"
i0="$(rejected)"
sleep "$seconds"
q1="$(ticks "$quillet_pid")" || { echo "stream_cpu: quillet ended during the measurement" >&2; exit 1; }
b1="$(ticks "$bare_pid")" || { echo "stream_cpu: the bare pipeline ended during the measurement" >&2; exit 1; }
r1="$(rows)"
i1="$(rejected)"

hz="$(getconf CLK_TCK)"
awk -v q=$((q1 - q0)) -v b=$((b1 - b0)) -v hz="$hz" -v s="$seconds" -v f=$((r1 - r0)) \
  -v timeline="$values" -v rejected=$((i1 - i0)) '
  BEGIN {
    printf "timeline:       %s (8 s each), 1920x1080 at 25 frames/s\n", timeline
    printf "quillet:        %.2f s CPU in %d s, %d frames processed (%.2f/s), %d implausible\n", q / hz, s, f, f / s, rejected
    printf "bare decode:    %.2f s CPU in %d s\n", b / hz, s
    if (b == 0) { print "ratio:          n/a (the bare pipeline used no CPU)"; exit 1 }
    printf "ratio:          %.2f\n", q / b
  }'
