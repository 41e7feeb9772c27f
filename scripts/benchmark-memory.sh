#!/bin/bash
# Peak memory (the largest resident set, VmHWM) of headless offline runs on
# generated clips of 640x480 test pattern at 30 frames per second with a
# 16 kHz sine tone (fewer audio packets than video frames, as with speech
# recorded at 16 kHz), 1, 5 and 10 minutes long, once with the audio (speech recognition and
# mouth shapes) and once with -inAudio=ignore. An input's length should not
# change the peak. Also prints each run's wall time, frames written and exit
# code; other work on the machine changes the times, not the peaks much: the
# load average is printed before and after.
#
# Usage: scripts/benchmark-memory.sh [KWIMBLY [MINUTES...]]
#   (defaults: build/kwimbly, 1 5 10). Clips are kept in $CLIPS (default
#   /tmp/kwimbly-memory-clips) for the next run.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
kwimbly=${1:-$here/build/kwimbly}
shift || true
minutes=${*:-1 5 10}
clips=${CLIPS:-/tmp/kwimbly-memory-clips}
[ -x "$kwimbly" ] || { echo "no kwimbly at $kwimbly (scripts/build.sh first)" >&2; exit 1; }
export SDL_AUDIODRIVER=dummy
mkdir -p "$clips"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clip() { # MINUTES
	local file=$clips/testsrc-640x480-sine16k-$1min.mp4
	if [ ! -f "$file" ]; then
		ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=640x480:rate=30:duration=$(($1 * 60))" \
			-f lavfi -i "sine=frequency=440:sample_rate=16000:duration=$(($1 * 60))" \
			-c:v mpeg4 -q:v 5 -c:a aac -shortest -y "$file.part.mp4"
		mv "$file.part.mp4" "$file"
	fi
	echo "$file"
}

run() { # LABEL CLIP OPTIONS...
	local label=$1 input=$2
	shift 2
	rm -f "$work/events.jsonl" "$work/run.log"
	local start end code=0 peak
	start=$(date +%s.%N)
	/usr/bin/time -f '%M' -o "$work/peak" "$kwimbly" -headless -inVideo="$input" "$@" \
		-outEventData="$work/events.jsonl" -outLogFile="$work/run.log" -outLogColors=false >/dev/null 2>&1 || code=$?
	end=$(date +%s.%N)
	peak=$(tail -n 1 "$work/peak")
	printf '| %s | %.0f | %.0f | %d | %d |\n' "$label" "$(awk -v kb="$peak" 'BEGIN { print kb / 1024 }')" \
		"$(awk -v start="$start" -v end="$end" 'BEGIN { print end - start }')" "$(wc -l <"$work/events.jsonl" 2>/dev/null || echo 0)" "$code"
}

echo "kwimbly: $kwimbly; $(nproc) cores"
echo "load before: $(uptime)"
echo
echo '| run | peak MB | wall s | frames written | exit code |'
echo '|---|---|---|---|---|'
for m in $minutes; do
	input=$(clip "$m")
	run "$m min, with audio" "$input"
	run "$m min, -inAudio=ignore" "$input" -inAudio=ignore
done
echo
echo "load after: $(uptime)"
