#!/usr/bin/env bash
# Streaming CPU against the floors of receiving and decoding the same stream:
#   bench/stream_cpu.sh SECONDS [VALUES] [STREAMS]
# For each stream of STREAMS (default "gop1 gop10 mjpeg": 1920x1080 at 25 frames a
# second, H.264 with a key frame every 1 s or every 10 s, or Motion JPEG) it starts
# the simulated camera with the Home Assistant and vision stand-ins on 127.0.0.1,
# then runs side by side on that one stream:
#   quillet
#   decode-only floor:  gst-launch-1.0 rtspsrc ! decodebin ! fakesink
#   decode+BGR floor:   gst-launch-1.0 rtspsrc ! decodebin ! videoconvert !
#                       video/x-raw,format=BGR ! fakesink
#   a counter of the frames the camera delivers (depayloaded, never decoded)
# Once quillet has locked the display layout it measures the CPU time (user +
# system, all threads, from /proc) of the three over the same SECONDS and prints
# quillet's as a ratio of each floor's, the delivered frame rate (a live software
# encoder that cannot keep up with 1080p25 shows here), the frames quillet
# processed, and, from the camera's timeline, whether every value shown was posted
# to Home Assistant, no value that was not shown was, and the worst time from a
# change on the display to its post (to 0.1 s).
#
# VALUES is the camera's timeline, SPO2/HR pairs shown for 8 seconds each. The
# default holds an implausible reading (SpO2 45), which quillet must reject
# without leaving its pace (it is not expected in Home Assistant).
set -euo pipefail

usage() {
  echo "usage: bench/stream_cpu.sh SECONDS [SPO2/HR,SPO2/HR,...] [\"gop1 gop10 mjpeg\"]" >&2
  exit 2
}
seconds="${1:-}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
values="${2:-97/72,96/75,45/75,98/70}"
[[ "$values" =~ ^[0-9]+/[0-9]+(,[0-9]+/[0-9]+)*$ ]] || usage
streams="${3:-gop1 gop10 mjpeg}"
for s in $streams; do [[ "$s" =~ ^(gop1|gop10|mjpeg)$ ]] || usage; done
change_every=8
fps=25

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${BUILD_DIR:-build}"
BUILD_DIR="${BUILD_DIR:-build}" "$root/scripts/build" quillet quillet_demo_peers >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/quillet-cpu.XXXXXX")"
pids=()
stop_all() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    # Bounded: whatever has not ended 10 s after SIGTERM is killed.
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
cleanup() {
  trap - EXIT INT TERM
  stop_all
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

hz="$(getconf CLK_TCK)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

run_stream() {
  local kind="$1" dir="$work/$1"
  mkdir -p "$dir"
  local camera=(--key-frame-every "$fps") depay="rtph264depay ! h264parse"
  case "$kind" in
    gop10) camera=(--key-frame-every $((10 * fps))) ;;
    mjpeg) camera=(--mjpeg); depay="rtpjpegdepay" ;;
  esac
  setsid "$build/quillet_demo_peers" --env "$dir/peers.env" --change-every "$change_every" \
    --size 1920x1080 --fps "$fps" --values "$values" --timeline "${camera[@]}" \
    >"$dir/peers.out" 2>&1 </dev/null &
  local peers_pid=$!
  pids+=("$peers_pid")
  for _ in $(seq 1 100); do
    [ -s "$dir/peers.env" ] && break
    alive "$peers_pid" || { cat "$dir/peers.out" >&2; return 1; }
    sleep 0.1
  done
  [ -s "$dir/peers.env" ] || { echo "stream_cpu: the simulated camera did not start" >&2; return 1; }
  # shellcheck disable=SC1090
  . "$dir/peers.env"

  cat >"$dir/config.yaml" <<YAML
camera:
  rtsp_url: "$DEMO_RTSP_URL"
home_assistant:
  url: "$DEMO_HA_URL"
  token: "$DEMO_HA_TOKEN"
YAML
  chmod 600 "$dir/config.yaml"
  (
    export GEMINI_API_BASE_URL="${DEMO_GEMINI_BASE_URL:-}" GEMINI_API_KEY="${DEMO_GEMINI_KEY:-}"
    cd "$dir" && QUILLET_REVIEW_PORT=127.0.0.1:0 exec "$build/quillet" /timing
  ) >"$dir/quillet.out" 2>&1 </dev/null &
  local quillet_pid=$!
  pids+=("$quillet_pid")
  local src=(rtspsrc location="$DEMO_RTSP_LOCATION" user-id="$DEMO_RTSP_USER"
    "user-pw=$DEMO_RTSP_PASSWORD" latency=0)
  gst-launch-1.0 -q "${src[@]}" ! decodebin ! fakesink >"$dir/decode.out" 2>&1 </dev/null &
  local decode_pid=$!
  pids+=("$decode_pid")
  gst-launch-1.0 -q "${src[@]}" ! decodebin ! videoconvert ! video/x-raw,format=BGR ! fakesink \
    >"$dir/bgr.out" 2>&1 </dev/null &
  local bgr_pid=$!
  pids+=("$bgr_pid")
  # shellcheck disable=SC2086
  gst-launch-1.0 -v "${src[@]}" ! $depay ! fakesink silent=false >"$dir/count.out" 2>&1 </dev/null &
  pids+=($!)

  # The steady state begins once the layout is locked; detection at start is not
  # what is measured.
  local locked=""
  for _ in $(seq 1 600); do
    alive "$quillet_pid" || break
    if grep -q "Detection complete" "$dir/quillet.out"; then locked=1; break; fi
    sleep 0.1
  done
  if [ -z "$locked" ]; then
    echo "stream_cpu: quillet did not lock the display layout within 60 s:" >&2
    tail -n 20 "$dir/quillet.out" "$dir/peers.out" >&2
    return 1
  fi
  sleep 2
  for pid in "$quillet_pid" "$decode_pid" "$bgr_pid"; do
    alive "$pid" || { echo "stream_cpu: a process ended before the measurement" >&2; tail -n 20 "$dir"/*.out >&2; return 1; }
  done

  frames() { grep -c 'chain' "$dir/count.out" || true; }
  rows() { grep -c '^#[0-9]' "$dir/quillet.out" || true; }
  local q0 d0 b0 f0 r0 q1 d1 b1 f1 r1
  q0="$(ticks "$quillet_pid")"; d0="$(ticks "$decode_pid")"; b0="$(ticks "$bgr_pid")"
  f0="$(frames)"; r0="$(rows)"
  sleep "$seconds"
  q1="$(ticks "$quillet_pid")" || { echo "stream_cpu: quillet ended during the measurement" >&2; return 1; }
  d1="$(ticks "$decode_pid")" || { echo "stream_cpu: the decode floor ended" >&2; return 1; }
  b1="$(ticks "$bgr_pid")" || { echo "stream_cpu: the BGR floor ended" >&2; return 1; }
  f1="$(frames)"; r1="$(rows)"
  stop_all

  local mode
  mode="$(grep -o '📷 Decoding[^)]*)' "$dir/quillet.out" | tail -n 1 || true)"
  echo "== $kind: 1920x1080 at $fps frames/s, $seconds s, timeline $values (8 s each)"
  echo "   ${mode:-(no decoding mode logged)}"
  awk -v q=$((q1 - q0)) -v d=$((d1 - d0)) -v b=$((b1 - b0)) -v hz="$hz" -v s="$seconds" \
    -v f=$((f1 - f0)) -v r=$((r1 - r0)) '
    BEGIN {
      printf "   delivered:        %.1f frames/s\n", f / s
      printf "   quillet:          %.2f s CPU (%.3f core), %d frames processed (%.2f/s)\n", q / hz, q / hz / s, r, r / s
      printf "   decode floor:     %.2f s CPU (%.3f core)\n", d / hz, d / hz / s
      printf "   decode+BGR floor: %.2f s CPU (%.3f core)\n", b / hz, b / hz / s
      if (d == 0 || b == 0) { print "   ratio:            n/a (a floor used no CPU)"; exit 1 }
      printf "   ratio:            %.2fx decode-only, %.2fx decode+BGR\n", q / d, q / b
    }'
  # Every plausible value shown must reach Home Assistant after it is shown, and no
  # value that was never shown may; the change->post time is until both sensors hold
  # the new pair. Changes before quillet's first post are not counted.
  awk -v values="$values" '
    $1 == "timeline" && $3 == "shows" { n++; at[n] = $2; sp[n] = $4; hr[n] = $5; shown[$4] = 1; shownhr[$5] = 1 }
    $1 == "timeline" && $3 == "posted" {
      p++; pt[p] = $2; pe[p] = $4; pv[p] = $5
      if (!first) first = $2
      if ($4 ~ /_spo2$/ && !($5 in shown)) wrong++
      if ($4 ~ /_hr$/ && !($5 in shownhr)) wrong++
    }
    END {
      worst = -1; counted = 0; missed = 0
      for (i = 1; i <= n; i++) {
        if (!first || at[i] < first) continue
        if (sp[i] < 50) continue   # implausible: never posted
        if (i < n && at[i + 1] - at[i] < 0) continue
        ds = -1; dh = -1
        for (j = 1; j <= p; j++) {
          if (pt[j] < at[i]) continue
          if (i < n && pt[j] > at[i + 1] + 2000) break
          if (ds < 0 && pe[j] ~ /_spo2$/ && pv[j] == sp[i]) ds = pt[j] - at[i]
          if (dh < 0 && pe[j] ~ /_hr$/ && pv[j] == hr[i]) dh = pt[j] - at[i]
        }
        if (ds < 0 || dh < 0) {
          # The same pair as before needs no new post.
          if (i > 1 && sp[i] == sp[i - 1] && hr[i] == hr[i - 1]) continue
          if (i == n) continue   # the run ended before it could be posted
          missed++; continue
        }
        counted++
        d = ds > dh ? ds : dh
        if (d > worst) worst = d
      }
      printf "   posted:           %d changes posted right, %d missed, %d wrong values posted\n", counted, missed, wrong + 0
      if (worst >= 0) printf "   change->post:     worst %.1f s\n", worst / 1000
    }' "$dir/peers.out"
}

for kind in $streams; do
  run_stream "$kind"
done
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
