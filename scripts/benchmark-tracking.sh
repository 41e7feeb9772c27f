#!/bin/sh
# Measures a headless run of the built program on a clip: frames per second
# from start to exit, the average time per face detection and per landmark
# prediction over the whole run, and the peak memory.
#
#   scripts/benchmark-tracking.sh [cnn|hog] [CPU list for taskset, e.g. 0,1] [clip]
#
# Extra settings come from the environment: DETECTION_BOX (the offline
# detectionBoundingBox), DETECTION_WORKERS and PREDICTOR_WORKERS (worker
# counts, 0 = derived from the CPU count), BLAS_LIBRARY_PATH (a directory
# whose libblas.so.3 replaces the installed one, to compare BLAS builds).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
detector="${1:-cnn}"
cpus="${2:-}"
clip="${3:-$here/media/talking_face.mp4}"
binary="$here/build/kwimbly"
[ -x "$binary" ] || { echo "benchmark: build the program first (scripts/build.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/kwimbly-benchmark-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The installed configuration, with timing windows that span the whole run.
python3 - "$here/share/kwimbly/kwimbly-config.json" "$work/config.json" "$detector" <<'EOF'
import json, os, sys
source, target, detector = sys.argv[1:4]
config = json.load(open(source))
k = config["Kwimbly"]
k["Metrics"]["averageOverSeconds"] = 100000.0
k["Metrics"]["reportEverySeconds"] = 100000.0
model = os.path.join(os.path.dirname(source), k["FaceDetector"]["dlibFaceDetector"])
k["FaceDetector"]["dlibFaceDetector"] = model if detector == "cnn" else ""
if os.environ.get("DETECTION_BOX"):
    k["FrameServer"]["Offline"]["detectionBoundingBox"] = int(os.environ["DETECTION_BOX"])
for section, variable in (("FaceDetector", "DETECTION_WORKERS"), ("FaceTracker", "PREDICTOR_WORKERS")):
    if os.environ.get(variable):
        k[section]["numWorkers"] = int(os.environ[variable])
json.dump(config, open(target, "w"))
EOF

pin=""
[ -z "$cpus" ] || pin="taskset -c $cpus"
frames=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$clip")
load=$(cut -d' ' -f1-3 /proc/loadavg)

start=$(date +%s.%N)
if ! env SDL_AUDIODRIVER=dummy ${BLAS_LIBRARY_PATH:+LD_LIBRARY_PATH="$BLAS_LIBRARY_PATH"} \
  /usr/bin/time -f '%M' -o "$work/peak" $pin "$binary" -headless -inAudio=ignore -configFile="$work/config.json" \
  -inVideo="$clip" -v=1 -outLogColors=false -outLogFile="$work/run.log" ||
  grep -q EMERGENCY "$work/run.log"; then
  echo "benchmark: the run failed; its log:" >&2
  grep -E 'EMERGENCY|ALERT|CRITICAL|ERROR' "$work/run.log" >&2 || true
  exit 1
fi
end=$(date +%s.%N)

average_ms() {
  sed -n "s/.*Metrics<$1>: FINAL REPORT: .*Avg \([0-9.]*\)ms.*/\1/p" "$work/run.log"
}
python3 - "$frames" "$start" "$end" "$(cat "$work/peak")" "$(average_ms 'FaceDetector.Detections')" \
  "$(average_ms 'FaceTracker.Predictor')" "$detector" "${cpus:-all}" "$load" "$(nproc)" <<'EOF'
import sys
frames, start, end, peak, detection, prediction, detector, cpus, load, cores = sys.argv[1:11]
seconds = float(end) - float(start)
print("detector %s, CPUs %s of %s, load before %s: %s frames in %.1f s = %.1f frames/s, "
      "detection %s ms, landmark prediction %s ms, peak memory %.0f MB"
      % (detector, cpus, cores, load, frames, seconds, int(frames) / seconds, detection, prediction, int(peak) / 1024.0))
EOF
