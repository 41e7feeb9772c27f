#!/bin/sh
# Cost of publishing one frame (serialising it, then serialising and handing
# it to the WebSocket server) and frames per second delivered to every one of
# many loopback clients. Arguments: clients (default 50), frames (default
# 3000). Set CPUS (e.g. CPUS=0,1) to pin the measurement to those cores.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" >/dev/null
cmake --build "$here/build" --target kwimbly_output_benchmark -j 4 >/dev/null

pin=""
[ -z "${CPUS:-}" ] || pin="taskset -c $CPUS"
$pin "$here/build/tests/kwimbly_output_benchmark" "${1:-50}" "${2:-3000}"
