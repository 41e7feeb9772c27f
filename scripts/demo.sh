#!/bin/sh
# Sets up, builds and runs kwimbly headless on a default input:
# the talking-face sample beside the project when it is there, else a
# generated test clip. Any further arguments are passed to kwimbly. The
# per-frame JSON goes to a new file in build/, named at the end.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
input="$here/../shared/media/talking_face.mp4"
if [ ! -f "$input" ]; then
  input="$here/build/demo-input.mp4"
  [ -f "$input" ] || ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=640x480:rate=30:duration=5 \
    -f lavfi -i sine=frequency=440:sample_rate=16000:duration=5 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$input"
fi
cd "$here"
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
output=$(mktemp -u --suffix=.jsonl "$here/build/demo-events-XXXXXX")
"$here/build/kwimbly" -headless -inVideo="$input" -outEventData="$output" "$@"
echo "demo: the per-frame JSON of $input is in $output"
