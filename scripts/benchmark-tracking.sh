#!/bin/sh
# Measures a headless video-only run of the built program on a clip: frames
# per second from start to exit, the processor time (user and system), the
# average time per face detection and per landmark prediction over the whole
# run, and the peak memory.
#
#   scripts/benchmark-tracking.sh [installed|cnn|hog] [CPU list for taskset, e.g. 0,1] [clip]
#
# installed: the detectors as the installed configuration chooses them; cnn:
# the CNN detector on every frame; hog: dlib's HOG detector alone.
# Extra settings come from the environment: DETECTION_BOX (the offline
# detectionBoundingBox), DETECTION_WORKERS and PREDICTOR_WORKERS (worker
# counts, 0 = derived from the CPU count), BLAS_LIBRARY_PATH (a directory
# whose libblas.so.3 replaces the installed one, to compare BLAS builds),
# KWIMBLY (another build of the program, to compare with it; it is given the
# same configuration file and ignores settings it does not know).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
detector="${1:-installed}"
cpus="${2:-}"
clip="${3:-$here/media/talking_face.mp4}"
binary="${KWIMBLY:-$here/build/kwimbly}"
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
k["FaceDetector"]["dlibFaceDetector"] = "" if detector == "hog" else model
if detector == "cnn":
    k["FaceDetector"]["useHOGDetectorFirst"] = False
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
  /usr/bin/time -f '%M %U %S' -o "$work/peak" $pin "$binary" -headless -inAudio=ignore -configFile="$work/config.json" \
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
  "$(average_ms 'FaceTracker.Predictor')" "$detector" "${cpus:-all}" "$load" "$(nproc)" "$binary" <<'EOF'
import sys
frames, start, end, usage, detection, prediction, detector, cpus, load, cores, binary = sys.argv[1:12]
peak, user, system = usage.split()
seconds = float(end) - float(start)
print("%s, detector %s, CPUs %s of %s, load before %s: %s frames in %.1f s = %.1f frames/s, "
      "processor time %.1f s, detection %s ms, landmark prediction %s ms, peak memory %.0f MB"
      % (binary, detector, cpus, cores, load, frames, seconds, int(frames) / seconds, float(user) + float(system),
         detection, prediction, int(peak) / 1024.0))
EOF
