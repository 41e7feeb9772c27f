#!/bin/sh
# Sets up, builds and runs every test. The libraries print a lot on standard
# error, so the whole test output goes to build/test.log; failures are shown.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
cd "$here/build"
export SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software
ctest --output-on-failure --output-log "$here/build/test.log" -j "$(nproc)"
