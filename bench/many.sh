#!/usr/bin/env bash
# Many monitors on one box:
#   bench/many.sh K [SECONDS]
# Starts K simulated cameras (1920x1080 at 25 frames a second, H.264 with a key
# frame every second, each with its own Home Assistant and vision stand-ins on
# 127.0.0.1) and one quillet on each, waits until every quillet has locked its
# display layout, then measures the CPU time (user + system, all threads, from
# /proc) of all the quillets together over SECONDS (default 30) and prints the
# cores each monitor uses, with the frames processed and each camera's encoder
# left out of the figure. The cameras' own encoding costs far more than the
# monitors: the machine needs room for both.
set -euo pipefail

usage() {
  echo "usage: bench/many.sh K [SECONDS]" >&2
  exit 2
}
count="${1:-}"
[[ "$count" =~ ^[1-9][0-9]*$ ]] || usage
seconds="${2:-30}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${BUILD_DIR:-build}"
BUILD_DIR="${BUILD_DIR:-build}" "$root/scripts/build" quillet quillet_demo_peers >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/quillet-many.XXXXXX")"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ticks() {
  local stat
  stat="$(cat "/proc/$1/stat")" || return 1
  stat="${stat##*) }"
  awk '{ print $12 + $13 }' <<<"$stat"
}
alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
quillets=()
for i in $(seq 1 "$count"); do
  dir="$work/m$i"
  mkdir -p "$dir"
  setsid "$build/quillet_demo_peers" --env "$dir/peers.env" --size 1920x1080 --fps 25 \
    --key-frame-every 25 >"$dir/peers.out" 2>&1 </dev/null &
  pids+=($!)
done
for i in $(seq 1 "$count"); do
  dir="$work/m$i"
  for _ in $(seq 1 200); do [ -s "$dir/peers.env" ] && break; sleep 0.1; done
  [ -s "$dir/peers.env" ] || { echo "many: camera $i did not start" >&2; exit 1; }
  (
    # shellcheck disable=SC1091
    . "$dir/peers.env"
    cat >"$dir/config.yaml" <<YAML
camera:
  rtsp_url: "$DEMO_RTSP_URL"
home_assistant:
  url: "$DEMO_HA_URL"
  token: "$DEMO_HA_TOKEN"
device_id: bed_$i
YAML
    chmod 600 "$dir/config.yaml"
    export GEMINI_API_BASE_URL="${DEMO_GEMINI_BASE_URL:-}" GEMINI_API_KEY="${DEMO_GEMINI_KEY:-}"
    cd "$dir" && QUILLET_REVIEW_PORT=127.0.0.1:0 exec "$build/quillet" /timing
  ) >"$dir/quillet.out" 2>&1 </dev/null &
  quillets+=($!)
  pids+=($!)
done

for i in $(seq 1 "$count"); do
  dir="$work/m$i"
  for _ in $(seq 1 1200); do
    grep -q "Detection complete" "$dir/quillet.out" && break
    alive "${quillets[$((i - 1))]}" || break
    sleep 0.1
  done
  grep -q "Detection complete" "$dir/quillet.out" || {
    echo "many: monitor $i did not lock its layout within 120 s" >&2
    tail -n 20 "$dir/quillet.out" >&2
    exit 1
  }
done
sleep 3

total0=0
rows0=0
for i in $(seq 1 "$count"); do
  total0=$((total0 + $(ticks "${quillets[$((i - 1))]}")))
  rows0=$((rows0 + $(grep -c '^#[0-9]' "$work/m$i/quillet.out" || true)))
done
sleep "$seconds"
total1=0
rows1=0
for i in $(seq 1 "$count"); do
  total1=$((total1 + $(ticks "${quillets[$((i - 1))]}")))
  rows1=$((rows1 + $(grep -c '^#[0-9]' "$work/m$i/quillet.out" || true)))
done
keyframes="$(grep -l 'Decoding key frames only' "$work"/m*/quillet.out | wc -l)"
hz="$(getconf CLK_TCK)"
awk -v t=$((total1 - total0)) -v hz="$hz" -v s="$seconds" -v k="$count" -v r=$((rows1 - rows0)) \
  -v kf="$keyframes" '
  BEGIN {
    printf "monitors:         %d (%d decoding key frames only)\n", k, kf
    printf "quillet CPU:      %.2f s in %d s, %.2f cores together\n", t / hz, s, t / hz / s
    printf "per monitor:      %.3f core, %.2f frames processed a second\n", t / hz / s / k, r / s / k
  }'
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
