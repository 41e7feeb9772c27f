#!/bin/sh
# Real-time factor (time taken / duration of the input) of speech recognition
# alone and of a whole headless run, on a sample clip with speech (default:
# the talking-face sample clip of media/). Set CPUS (e.g. CPUS=0,1) to
# pin both measurements to those cores.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
input="${1:-$here/media/talking_face.mp4}"
model=/usr/share/pocketsphinx/model/en-us
"$here/scripts/build.sh" >/dev/null
cmake --build "$here/build" --target kwimbly_recognition_benchmark -j 4 >/dev/null

pin=""
[ -z "${CPUS:-}" ] || pin="taskset -c $CPUS"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -loglevel error -i "$input" -vn -ac 1 -ar 16000 -f s16le "$work/audio.raw"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$input")

printf 'recognition alone: '
$pin "$here/build/kwimbly_recognition_benchmark" "$work/audio.raw" "$model/en-us" "$model/en-us-phone.lm.bin"

start=$(date +%s.%N)
(cd "$here" && SDL_AUDIODRIVER=dummy $pin "$here/build/kwimbly" -headless -inVideo="$input" \
  -outEventData="$work/events.jsonl" -outLogFile="$work/run.log" -outLogColors=false -verbosity=1)
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v d="$duration" -v f="$(wc -l < "$work/events.jsonl")" \
  'BEGIN { printf "whole headless run: clip %.2f s, run %.2f s, real-time factor %.2f, %d frames output\n", d, e - s, (e - s) / d, f }'
# When recognition finished within that run, from its log's time stamps.
awk -v d="$duration" '
  function seconds(line) { split(substr(line, 13, 12), t, ":"); return t[1] * 3600 + t[2] * 60 + t[3] }
  /Kwimbly: Starting up/ { first = seconds($0) }
  /Recognition Worker Deinitializing/ { done = seconds($0) }
  END { if(done) printf "recognition within the run: done %.2f s after start, real-time factor %.2f\n", done - first, (done - first) / d }
' "$work/run.log"
