#!/usr/bin/env bash
# Many monitors on one box:
#   bench/many.sh K [SECONDS]
# Starts K loopback cameras (1920x1080 at 25 frames a second, H.264 with a key
# frame every second, each with its own Home Assistant and vision stand-ins on
# 127.0.0.1) and one quillet on each, waits until every quillet has locked its
# display layout, then measures over SECONDS (default 30) the CPU time (user +
# system, all threads, from /proc) of all the quillets together and prints the
# cores each monitor uses, with the load average.
#
# The cameras serve one recording, made once into $BUILD_DIR/bench-recordings (the
# display as a camera films it, H.264 at 4 Mbit/s) and played in a loop, so what
# they deliver does not hang on K live 1080p encoders keeping up on a loaded box;
# its burned-in clock is not the time, so the monitors warn of a camera lag. A
# build whose loopback camera cannot serve a recording encodes live, and says so.
#
# What each camera really delivered over the window is counted by a client of its
# own that depayloads the stream and decodes nothing: frames a second, the key
# frames' mean and longest interval. Each monitor's line shows that, the frames it
# processed and the decoding mode it ended in, with the number of times it
# switched; the cameras' and the counters' CPU is not in the figure.
set -euo pipefail

usage() {
  echo "usage: bench/many.sh K [SECONDS]" >&2
  exit 2
}
count="${1:-}"
[[ "$count" =~ ^[1-9][0-9]*$ ]] || usage
seconds="${2:-30}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
fps=25
size=1920x1080
values="97/72,96/75,98/70,95/81"
change_every=8
bitrate=4000

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${BUILD_DIR:-build}"
BUILD_DIR="${BUILD_DIR:-build}" "$root/scripts/build" quillet quillet_demo_peers >/dev/null

camera=(--size "$size" --fps "$fps" --key-frame-every "$fps" --values "$values"
  --change-every "$change_every")
if { "$build/quillet_demo_peers" --help 2>&1 || true; } | grep -q -- '--recording'; then
  recordings="$build/bench-recordings"
  mkdir -p "$recordings"
  # The name holds everything the picture depends on (r2: the recipe of the picture,
  # as bench/stream_cpu.sh names it).
  recording="$recordings/gop1-${size}-${fps}fps-${values//\//-}-${change_every}s-${bitrate}k-r2.mkv"
  camera+=(--recording "$recording" --bitrate "$bitrate")
  picture="one recording, served in a loop by every camera"
else
  picture="encoded live by each camera (this build's loopback camera serves no recording)"
fi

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

start_camera() {
  local dir="$work/m$1"
  mkdir -p "$dir"
  setsid "$build/quillet_demo_peers" --env "$dir/peers.env" "${camera[@]}" \
    >"$dir/peers.out" 2>&1 </dev/null &
  pids+=($!)
  cameras+=($!)
}

# Waits for camera $1's addresses; a missing recording is made first (minutes, once).
wait_camera() {
  local dir="$work/m$1"
  for _ in $(seq 1 6000); do
    [ -s "$dir/peers.env" ] && return 0
    alive "${cameras[$(($1 - 1))]}" || break
    sleep 0.1
  done
  echo "many: camera $1 did not start" >&2
  tail -n 5 "$dir/peers.out" >&2
  exit 1
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "cameras: $size at $fps frames/s, a key frame every second, $picture"
cameras=()
# The first camera makes the recording when it is missing; the others find it made.
start_camera 1
wait_camera 1
for i in $(seq 2 "$count"); do start_camera "$i"; done
for i in $(seq 2 "$count"); do wait_camera "$i"; done

quillets=()
for i in $(seq 1 "$count"); do
  dir="$work/m$i"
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
    # Line-buffered, so that the rows counted at the window's edges are all there.
    cd "$dir" && QUILLET_REVIEW_PORT=127.0.0.1:0 exec stdbuf -oL "$build/quillet" /timing
  ) >"$dir/quillet.out" 2>&1 </dev/null &
  quillets+=($!)
  pids+=($!)
  (
    # shellcheck disable=SC1091
    . "$dir/peers.env"
    exec stdbuf -oL gst-launch-1.0 -v rtspsrc location="$DEMO_RTSP_LOCATION" \
      user-id="$DEMO_RTSP_USER" "user-pw=$DEMO_RTSP_PASSWORD" latency=0 ! rtph264depay ! \
      h264parse ! fakesink silent=false
  ) >"$dir/count.out" 2>&1 </dev/null &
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
# Past the first reading of the camera's clock, whose engine loads once per run.
sleep 12

rows() { grep -c '^#[0-9]' "$1" || true; }
chains() { grep -c 'chain' "$1" || true; }
total0=0
declare -a rows0 chains0 rows1 chains1
for i in $(seq 1 "$count"); do
  total0=$((total0 + $(ticks "${quillets[$((i - 1))]}")))
  rows0[i]="$(rows "$work/m$i/quillet.out")"
  chains0[i]="$(chains "$work/m$i/count.out")"
done
load0="$(cut -d' ' -f1-3 /proc/loadavg)"
sleep "$seconds"
total1=0
for i in $(seq 1 "$count"); do
  t="$(ticks "${quillets[$((i - 1))]}")" || { echo "many: monitor $i ended during the measurement" >&2; exit 1; }
  total1=$((total1 + t))
  rows1[i]="$(rows "$work/m$i/quillet.out")"
  chains1[i]="$(chains "$work/m$i/count.out")"
done
load1="$(cut -d' ' -f1-3 /proc/loadavg)"

# One line per monitor: what its camera delivered over the window (by the stream's
# own timestamps) and what the monitor made of it.
slow=0
for i in $(seq 1 "$count"); do
  dir="$work/m$i"
  switches="$(grep -c '📷 Decoding' "$dir/quillet.out" || true)"
  mode="$(grep -o '📷 Decoding[^(]*' "$dir/quillet.out" | tail -n 1 | sed 's/📷 Decoding //; s/ *$//')"
  line="$(grep 'chain' "$dir/count.out" | sed -n "$((chains0[i] + 1)),${chains1[i]}p" | awk '
    function seconds(t,   p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    {
      if (!match($0, /pts: [0-9]+:[0-9]+:[0-9.]+/)) next
      t = seconds(substr($0, RSTART + 5, RLENGTH - 5))
      n++
      if (n == 1) first = t
      last = t
      if ($0 !~ /delta-unit/) {
        keys++
        if (keys == 1) firstKey = t
        else if (t - lastKey > longest) longest = t - lastKey
        lastKey = t
      }
    }
    END {
      span = last - first
      if (n < 2 || span <= 0 || keys < 2) { printf "too little delivered to measure"; exit }
      printf "%5.1f frames/s, key frames every %.2f s (longest %.2f s)", (n - 1) / span,
        (lastKey - firstKey) / (keys - 1), longest
    }')"
  if [[ "$line" =~ longest\ ([0-9.]+) ]] && awk -v l="${BASH_REMATCH[1]}" 'BEGIN { exit !(l > 1.25) }'; then
    slow=$((slow + 1))
  fi
  printf "  monitor %2d: camera %s; %.2f frames processed/s, %s (%d mode line%s)\n" "$i" "$line" \
    "$(awk -v r=$((rows1[i] - rows0[i])) -v s="$seconds" 'BEGIN { print r / s }')" \
    "${mode:-no mode logged}" "$switches" "$([ "$switches" = 1 ] || echo s)"
done

keyframes="$(for i in $(seq 1 "$count"); do
  grep -o '📷 Decoding[^(]*' "$work/m$i/quillet.out" | tail -n 1
done | grep -c 'key frames only' || true)"
hz="$(getconf CLK_TCK)"
awk -v t=$((total1 - total0)) -v hz="$hz" -v s="$seconds" -v k="$count" -v kf="$keyframes" \
  -v slow="$slow" '
  BEGIN {
    printf "monitors:         %d (%d decoding key frames only at the end)\n", k, kf
    printf "cameras:          %d with a key-frame gap over 1.25 s in the window\n", slow
    printf "quillet CPU:      %.2f s in %d s, %.2f cores together\n", t / hz, s, t / hz / s
    printf "per monitor:      %.3f core\n", t / hz / s / k
  }'
echo "machine: load average $load0 at the window's start, $load1 at its end"
