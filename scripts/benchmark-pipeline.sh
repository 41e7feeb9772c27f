#!/bin/bash
# Measures a headless video-only run of kwimbly on a clip next to FFmpeg's own
# decode and BGR conversion of the same clip: on all cores and pinned to two
# (taskset -c 0,1), each idle and beside two CPU hogs. Prints the median wall
# and CPU (user + system) seconds of each, and every run that failed or hit a
# lock time-out. Other work on the machine changes the figures: the load
# average is printed before and after.
#
# Usage: scripts/benchmark-pipeline.sh [RUNS [CLIP]]   (defaults: 5, the talking-face sample)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
clip=${2:-$here/media/talking_face.mp4}
kwimbly=$here/build/kwimbly
[ -x "$kwimbly" ] || { echo "build kwimbly first (scripts/build.sh)" >&2; exit 1; }
[ -f "$clip" ] || { echo "no clip at $clip" >&2; exit 1; }
export SDL_AUDIODRIVER=dummy

work=$(mktemp -d)
hogs=()
stop_hogs() {
	for pid in "${hogs[@]}"; do
		kill "$pid" 2>/dev/null || true
	done
	hogs=()
}
trap 'stop_hogs; rm -rf "$work"' EXIT

start_hogs() { # PINNING...
	for _ in 1 2; do
		"$@" sh -c 'while :; do :; done' &
		hogs+=($!)
	done
}

median() {
	sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Runs a command RUNS times; prints "median-wall median-cpu failures time-outs".
measure() { # NAME COMMAND...
	local name=$1
	shift
	local times=$work/$name.times failures=0 timeouts=0
	: >"$times"
	for i in $(seq "$runs"); do
		local log=$work/$name.$i.log
		local TIMEFORMAT='%R %U %S'
		if ! { time "$@" >/dev/null 2>"$log"; } 2>>"$times"; then
			failures=$((failures + 1))
		fi
		if grep -q 'Lock attempt on mutex .* timed out' "$log"; then
			timeouts=$((timeouts + 1))
		fi
		rm -f "$log" "$work/out.log"
	done
	local wall cpu
	wall=$(awk '{ print $1 }' "$times" | median)
	cpu=$(awk '{ print $2 + $3 }' "$times" | median)
	echo "$wall $cpu $failures $timeouts"
}

scenario() { # LABEL PINNING...
	local label=$1
	shift
	local ours theirs
	ours=$(measure kwimbly "$@" "$kwimbly" -headless -inAudio=ignore -inVideo="$clip")
	theirs=$(measure ffmpeg "$@" ffmpeg -nostdin -v error -i "$clip" -an -pix_fmt bgr24 -f rawvideo -y /dev/null)
	set -- $ours $theirs
	printf '| %s | %s | %s | %s | %s | %s/%s |\n' "$label" "$1" "$2" "$5" "$6" "$3" "$4"
}

echo "clip: $clip; $runs runs each; $(nproc) cores"
echo "load before: $(uptime)"
echo
echo '| scenario | kwimbly wall s | kwimbly CPU s | ffmpeg wall s | ffmpeg CPU s | kwimbly failed/time-outs |'
echo '|---|---|---|---|---|---|'
scenario "all cores, idle"
start_hogs
scenario "all cores, two hogs"
stop_hogs
scenario "2 cores, idle" taskset -c 0,1
start_hogs taskset -c 0,1
scenario "2 cores, two hogs" taskset -c 0,1
stop_hogs
echo
echo "load after: $(uptime)"
