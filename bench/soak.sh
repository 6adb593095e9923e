#!/usr/bin/env bash
# The soak night: runs the real quillet for MINUTES against the simulated camera and
# the Home Assistant, vision and broker stand-ins on loopback, with random faults at
# random times (camera gone, Home Assistant down or restarted, broker killed, vision
# 429/500/hanging, disk full, a burst of review-page clients) and values changing
# every 2-30 s, then prints what reached Home Assistant and the broker against what
# the camera showed, with the process's memory, descriptors and log size:
#   bench/soak.sh 30                 thirty minutes
#   SOAK_SEED=7 bench/soak.sh 5      the same faults at the same times as another run
#   SOAK_ONLY=camera_gone bench/soak.sh 10   one kind of fault, more often
# The working directory is on a small tmpfs when this may mount one (root), so the
# disk can really fill up; otherwise a full disk is a file-size limit on the process.
# Everything it started is stopped; the working directory is kept for a look.
set -euo pipefail

minutes="${1:-}"
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
  echo "usage: bench/soak.sh MINUTES" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${BUILD_DIR:-build}"
BUILD_DIR="${BUILD_DIR:-build}" "$root/scripts/build" quillet quillet_soak_peers >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/quillet-soak.XXXXXX")"
disk="$work/disk"
mkdir -p "$disk"
mounted=""
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=256m tmpfs "$disk" 2>/dev/null; then
  mounted="$disk"
fi
cleanup() {
  if [ -n "$mounted" ]; then
    # Kept for a look: copied off the tmpfs before it goes.
    cp -a "$disk/run" "$work/run" 2>/dev/null || true
    umount "$mounted" || true
  fi
}
trap cleanup EXIT

args=(--quillet "$build/quillet" --work "$disk/run" --minutes "$minutes")
if [ -n "$mounted" ]; then
  args+=(--fill-dir "$disk")
  echo "soak: working directory on a 256 MB tmpfs at $disk"
else
  echo "soak: cannot mount a tmpfs here; a full disk is a file-size limit on the process"
fi
if [ -n "${SOAK_SEED:-}" ]; then args+=(--seed "$SOAK_SEED"); fi
# SOAK_ONLY=camera_gone,ha_down limits the faults to those kinds, more often.
if [ -n "${SOAK_ONLY:-}" ]; then args+=(--only "$SOAK_ONLY"); fi
"$build/quillet_soak_peers" "${args[@]}"
echo "soak: working directory $work (remove it with: rm -rf '$work')"
