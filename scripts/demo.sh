#!/bin/sh
# Sets up, builds and runs kwimbly headless on a default input: the
# talking-face sample clip that set-up builds into media/. Any further
# arguments are passed to kwimbly. The per-frame JSON goes to a new file in
# build/, named at the end.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
# Only the program: the test programs would take as long again to build.
"$here/scripts/build.sh" kwimbly
cd "$here"
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
input="$here/media/talking_face.mp4"
output=$(mktemp -u --suffix=.jsonl "$here/build/demo-events-XXXXXX")
"$here/build/kwimbly" -headless -inVideo="$input" -outEventData="$output" "$@"
echo "demo: the per-frame JSON of $input is in $output"
