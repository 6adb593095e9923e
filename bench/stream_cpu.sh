#!/usr/bin/env bash
# Streaming CPU against the floors of receiving and decoding the same stream:
#   bench/stream_cpu.sh SECONDS [VALUES] [STREAMS] [RUNS]
# STREAMS (default "gop1 gop10 mjpeg cam-gop1 cam-gop10 cam-mjpeg") are 1920x1080 at
# 25 frames a second, H.264 with a key frame every 1 s or every 10 s, or Motion JPEG:
#   gop1, gop10, mjpeg              the simulated camera's flat picture, encoded live
#                                   by the loopback camera (openh264, jpegenc): a
#                                   fraction of a real camera's bitrate
#   cam-gop1, cam-gop10, cam-mjpeg  the same display as a camera films it (scene
#                                   texture, colour, fresh sensor noise in every
#                                   frame), H.264 at 4 Mbit/s (x264, high profile) or
#                                   JPEG, made once into $BUILD_DIR/bench-recordings
#                                   and served in a loop, so no live encoder limits
#                                   the rate; its burned-in clock is not the time
# For each it starts the camera with the Home Assistant and vision stand-ins on
# 127.0.0.1, then runs side by side on that one stream:
#   quillet
#   decode-only floor:  gst-launch-1.0 rtspsrc ! decodebin ! fakesink
#   decode+BGR floor:   ... ! decodebin ! videoconvert ! video/x-raw,format=BGR ! fakesink
#   receive floor:      ... ! depayloader [! h264parse] ! fakesink (nothing decoded)
#   key-frame floor:    H.264: ... ! h264parse ! identity drop-buffer-flags=delta-unit !
#                       avdec_h264 ! fakesink; Motion JPEG: ... ! videorate
#                       max-rate=2 ! jpegdec ! fakesink (two frames a second)
#   a counter of what the camera delivers (depayloaded, never decoded)
# Once quillet has locked the display layout and read the camera's clock for the
# first time (Tesseract's one-time start) it measures the CPU time (user +
# system, all threads, from /proc) of each over the same SECONDS and prints
# quillet's as a ratio of the decode-only floor's and the others', what the camera
# really delivered (frame rate, bitrate, key-frame interval), the frames quillet
# processed, quillet's CPU by thread, and, from the camera's timeline, whether every
# value shown was posted to Home Assistant, no value that was not shown was, and the
# worst time from a change on the display to its post (to 0.1 s). With RUNS above 1
# (default 1) every stream is measured RUNS times and a table of medians ends the
# report.
#
# VALUES is the camera's timeline, SPO2/HR pairs shown for 8 seconds each. The
# default holds an implausible reading (SpO2 45), which quillet must reject
# without leaving its pace (it is not expected in Home Assistant).
set -euo pipefail

all_streams="gop1 gop10 mjpeg cam-gop1 cam-gop10 cam-mjpeg"
usage() {
  echo "usage: bench/stream_cpu.sh SECONDS [SPO2/HR,SPO2/HR,...] [\"$all_streams\"] [RUNS]" >&2
  exit 2
}
seconds="${1:-}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
values="${2:-97/72,96/75,45/75,98/70}"
[[ "$values" =~ ^[0-9]+/[0-9]+(,[0-9]+/[0-9]+)*$ ]] || usage
streams="${3:-$all_streams}"
for s in $streams; do [[ "$s" =~ ^(cam-)?(gop1|gop10|mjpeg)$ ]] || usage; done
runs="${4:-1}"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || usage
change_every=8
fps=25
size=1920x1080
bitrate=4000

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${BUILD_DIR:-build}"
BUILD_DIR="${BUILD_DIR:-build}" "$root/scripts/build" quillet quillet_demo_peers >/dev/null
# Made once and kept with the build; the name holds everything the picture depends on
# (r2: the recipe of the picture, raised when it changes).
recordings="$build/bench-recordings"
mkdir -p "$recordings"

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

# Each thread of a process as "tid ticks name".
thread_ticks() {
  local t stat
  for t in /proc/"$1"/task/*; do
    stat="$(cat "$t/stat" 2>/dev/null)" || continue
    printf '%s %s %s\n' "${t##*/}" "$(awk '{ print $12 + $13 }' <<<"${stat##*) }")" \
      "$(tr ' ' _ <"$t/comm")"
  done | sort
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
summary="$work/summary"
: >"$summary"

run_stream() {
  local kind="$1" run="$2" dir="$work/$1.$2"
  mkdir -p "$dir"
  local base="${kind#cam-}" camera=(--key-frame-every "$fps") gop="1 s"
  local depay="rtph264depay ! h264parse"
  local keyfloor="rtph264depay ! h264parse ! identity drop-buffer-flags=delta-unit ! avdec_h264 max-threads=1"
  case "$base" in
    gop10) camera=(--key-frame-every $((10 * fps))); gop="10 s" ;;
    mjpeg)
      camera=(--mjpeg); gop="every frame"; depay="rtpjpegdepay"
      keyfloor="rtpjpegdepay ! videorate drop-only=true max-rate=2 ! jpegdec"
      ;;
  esac
  local picture="flat picture, encoded live"
  if [ "$kind" != "$base" ]; then
    local recording="$recordings/$base-${size}-${fps}fps-${values//\//-}-${change_every}s-${bitrate}k-r2.mkv"
    camera+=(--recording "$recording" --bitrate "$bitrate")
    picture="camera-like picture, pre-encoded, served in a loop"
  fi
  setsid "$build/quillet_demo_peers" --env "$dir/peers.env" --change-every "$change_every" \
    --size "$size" --fps "$fps" --values "$values" --timeline "${camera[@]}" \
    >"$dir/peers.out" 2>&1 </dev/null &
  local peers_pid=$!
  pids+=("$peers_pid")
  # A recording is made first when it is missing: minutes, once.
  for _ in $(seq 1 6000); do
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
    # Line-buffered, so that the rows counted at the window's edges are all there.
    cd "$dir" && QUILLET_REVIEW_PORT=127.0.0.1:0 exec stdbuf -oL "$build/quillet" /timing
  ) >"$dir/quillet.out" 2>&1 </dev/null &
  local quillet_pid=$!
  pids+=("$quillet_pid")
  local src=(rtspsrc location="$DEMO_RTSP_LOCATION" user-id="$DEMO_RTSP_USER"
    "user-pw=$DEMO_RTSP_PASSWORD" latency=0)
  # shellcheck disable=SC2206
  local floors=(
    "decodebin ! fakesink"
    "decodebin ! videoconvert ! video/x-raw,format=BGR ! fakesink"
    "$depay ! fakesink"
    "$keyfloor ! fakesink"
  )
  local floor_pids=() f
  for f in "${floors[@]}"; do
    # shellcheck disable=SC2086
    gst-launch-1.0 -q "${src[@]}" ! $f >"$dir/floor${#floor_pids[@]}.out" 2>&1 </dev/null &
    floor_pids+=($!)
    pids+=($!)
  done
  # shellcheck disable=SC2086
  stdbuf -oL gst-launch-1.0 -v "${src[@]}" ! $depay ! fakesink silent=false >"$dir/count.out" 2>&1 </dev/null &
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
  # The first clock reading, on the tenth processed frame, loads Tesseract's language
  # data once: a start-up cost, kept out of the steady state measured.
  rows() { grep -c '^#[0-9]' "$dir/quillet.out" || true; }
  for _ in $(seq 1 600); do
    alive "$quillet_pid" || break
    [ "$(rows)" -ge 11 ] && break
    sleep 0.1
  done
  sleep 2
  for pid in "$quillet_pid" "${floor_pids[@]}"; do
    alive "$pid" || { echo "stream_cpu: a process ended before the measurement" >&2; tail -n 20 "$dir"/*.out >&2; return 1; }
  done

  chains() { grep -c 'chain' "$dir/count.out" || true; }
  local q0 q1 c0 c1 r0 r1 t0 t1 p
  local f0=() f1=()
  q0="$(ticks "$quillet_pid")"
  for p in "${floor_pids[@]}"; do f0+=("$(ticks "$p")"); done
  t0="$(thread_ticks "$quillet_pid")"
  c0="$(chains)"; r0="$(rows)"
  local logged0 logged1
  logged0="$(wc -l <"$dir/quillet.out")"
  sleep "$seconds"
  q1="$(ticks "$quillet_pid")" || { echo "stream_cpu: quillet ended during the measurement" >&2; return 1; }
  for p in "${floor_pids[@]}"; do
    f1+=("$(ticks "$p")") || { echo "stream_cpu: a floor ended during the measurement" >&2; return 1; }
  done
  t1="$(thread_ticks "$quillet_pid")"
  c1="$(chains)"; r1="$(rows)"
  logged1="$(wc -l <"$dir/quillet.out")"
  stop_all

  # The mode the window was decoded in, and any change of it within the window;
  # what the camera's shutdown makes of the stream afterwards does not count.
  local mode changes
  mode="$(head -n "$logged1" "$dir/quillet.out" | grep -o '📷 Decoding[^)]*)' | tail -n 1 || true)"
  changes="$(head -n "$logged1" "$dir/quillet.out" | tail -n +"$((logged0 + 1))" |
    grep -c '📷 Decoding' || true)"
  [ "$changes" -gt 0 ] && mode="$mode (changed $changes times within the window)"
  echo "== $kind run $run: $size at $fps frames/s, key frames $gop, $picture; $seconds s, timeline $values (8 s each)"
  grep -m1 '^demo: recorded with' "$dir/peers.out" | sed 's/^demo: /   /' || true
  echo "   ${mode:-(no decoding mode logged)}"
  # What the camera delivered over the window, the counter's buffers c0+1..c1, timed
  # by their own timestamps: frames a second, bits a second, and the key frames'
  # interval.
  grep 'chain' "$dir/count.out" | sed -n "$((c0 + 1)),${c1}p" | awk '
    function seconds(t,   p) { split(t, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
    {
      if (!match($0, /pts: [0-9]+:[0-9]+:[0-9.]+/)) next
      t = seconds(substr($0, RSTART + 5, RLENGTH - 5))
      if (!match($0, /\([0-9]+ bytes/)) next
      size = substr($0, RSTART + 1, RLENGTH - 7)
      n++
      if (n == 1) first = t
      else bytes += size   # the bytes of each frame after the first, over the time since it
      last = t
      if ($0 !~ /delta-unit/) { keys++; if (keys == 1) firstKey = t; lastKey = t }
    }
    END {
      span = last - first
      if (n < 2 || span <= 0) { print "   delivered:        too little to measure"; exit }
      line = sprintf("   delivered:        %.1f frames/s, %.2f Mbit/s", (n - 1) / span, bytes * 8 / span / 1e6)
      if (keys >= n) line = line ", every frame a key frame"
      else if (keys >= 2) line = line sprintf(", a key frame every %.2f s", (lastKey - firstKey) / (keys - 1))
      else line = line sprintf(", %d key frame in %.0f s", keys, span)
      print line
    }'
  awk -v q=$((q1 - q0)) -v d=$((f1[0] - f0[0])) -v b=$((f1[1] - f0[1])) -v rc=$((f1[2] - f0[2])) \
    -v k=$((f1[3] - f0[3])) -v hz="$hz" -v s="$seconds" -v r=$((r1 - r0)) -v kind="$kind" \
    -v sum="$summary" '
    function core(t) { return t / hz / s }
    BEGIN {
      printf "   quillet:          %.3f core, %d frames processed (%.2f/s)\n", core(q), r, r / s
      printf "   floors:           decode-only %.3f, decode+BGR %.3f, receive %.3f, key frames only %.3f core\n", core(d), core(b), core(rc), core(k)
      if (d == 0 || b == 0) { print "   ratio:            n/a (a floor used no CPU)"; exit 1 }
      printf "   ratio:            quillet %.2fx decode-only (%.2fx decode+BGR); receive %.2fx, key frames only %.2fx decode-only\n", q / d, q / b, rc / d, k / d
      printf "%s %.4f %.4f %.4f %.4f %.4f %.3f %.3f %.3f %.2f", kind, core(q), core(d), core(b), core(rc), core(k), q / d, rc / d, k / d, r / s >>sum
    }'
  # quillet's CPU by thread name, the busiest first.
  join <(echo "$t0") <(echo "$t1") | awk -v hz="$hz" -v s="$seconds" '
    { d[$3] += $4 - $2 }
    END { for (n in d) if (d[n] > 0) printf "%.3f %s\n", d[n] / hz / s, n }' | sort -rn | head -n 6 |
    awk '{ line = line sep $2 " " $1; sep = ", " } END { print "   quillet threads:  " line " core" }'
  # Every plausible value shown must reach Home Assistant after it is shown, and no
  # value that was never shown may; the change->post time is until both sensors hold
  # the new pair. Changes before quillet's first post are not counted.
  awk -v values="$values" -v sum="$summary" '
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
      printf " %d %d %d %.1f\n", counted, missed, wrong + 0, worst < 0 ? -1 : worst / 1000 >>sum
    }' "$dir/peers.out"
}

for kind in $streams; do
  for run in $(seq 1 "$runs"); do
    run_stream "$kind" "$run"
  done
done
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
if [ "$runs" -gt 1 ]; then
  echo
  echo "medians over $runs runs (cores; ratios to the decode-only floor; worst change->post the worst of all runs):"
  printf '%-10s %8s %8s %8s %8s %8s %8s %8s %8s %7s %s\n' stream quillet decode dec+BGR receive keyonly ratio recv/d key/d frames/s "posted right/missed/wrong, worst"
  for kind in $streams; do
    awk -v kind="$kind" '
      function median(col,   i, j, t, v, m) {
        m = 0
        for (i = 1; i <= n; i++) v[i] = row[i, col]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      }
      $1 == kind { n++; for (c = 2; c <= NF; c++) row[n, c] = $c; right += $11; missed += $12; wrong += $13; if ($14 > worst) worst = $14 }
      END {
        if (!n) exit
        printf "%-10s %8.3f %8.3f %8.3f %8.3f %8.3f %7.2fx %7.2fx %7.2fx %8.2f %d/%d/%d, %.1f s\n", kind, median(2), median(3), median(4), median(5), median(6), median(7), median(8), median(9), median(10), right, missed, wrong, worst
      }' "$summary"
  done
fi
