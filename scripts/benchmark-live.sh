#!/bin/sh
# Low-latency mode on the sample clip fed live: `ffmpeg -re` sends it as
# MPEG-TS at real time through a pipe and through loopback UDP, with the CNN
# and with the HOG face detector, on all cores and pinned to two. For each
# run: the share of the clip's frames published with a pose, and the latency
# from the arrival of a frame's packet to its WebSocket message (median, 90th
# percentile, worst), over all frames, over those that arrived once the
# program had published its first frame (start-up done), and over the clip's
# last third (the backlog of the start-up worked off). A UDP stream has no
# end: its run is stopped once nothing has been published for 3 s after the
# feed ended, and its last frames, which come out only then, are counted apart.
# Each run also gives the share of the frames inside the clip's speech whose
# mouth moves, and of the frames in its silences whose mouth rests.
#
#   scripts/benchmark-live.sh [kwimbly binary [runs per case]]
#
# The binary defaults to build/kwimbly; give another (an older build) to
# compare. CASES limits the cases, e.g. CASES="pipe:hog:all udp:cnn:0,1".
# Each run's log, configuration and per-frame table stay in the directory
# named after it.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
binary="${1:-$here/build/kwimbly}"
runs="${2:-1}"
cases="${CASES:-pipe:cnn:all pipe:hog:all pipe:cnn:0,1 pipe:hog:0,1 udp:cnn:all udp:hog:all udp:cnn:0,1 udp:hog:0,1}"
[ -x "$binary" ] || { echo "benchmark: build the program first (scripts/build.sh)" >&2; exit 1; }
cmake --build "$here/build" --target kwimbly_live_benchmark -j 4 >/dev/null

work=$(mktemp -d /tmp/kwimbly-live-benchmark-XXXXXX)

for case in $cases; do
  transport=${case%%:*}
  rest=${case#*:}
  detector=${rest%%:*}
  cpus=${rest#*:}
  [ "$cpus" != all ] || cpus=""
  run=1
  while [ "$run" -le "$runs" ]; do
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$here/build/tests/kwimbly_live_benchmark" "$binary" "$here/share/kwimbly/kwimbly-config.json" \
      "$here/media/talking_face.mp4" "$transport" "$detector" "$cpus" "$work/$transport-$detector-${cpus:-all}-$run"
    run=$((run + 1))
  done
done
