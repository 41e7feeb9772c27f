#!/bin/sh
# Sets up, builds and runs kwimbly headless on a default input: the
# talking-face sample clip that set-up builds into media/. Any further
# arguments are passed to kwimbly.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
cd "$here"
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
exec "$here/build/kwimbly" -headless -inVideo="$here/media/talking_face.mp4" "$@"
