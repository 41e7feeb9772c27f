#!/bin/sh
# Sets the machine up and builds into build/: the given targets (kwimbly, say),
# or everything, the test programs included, when none are given.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
	cmake --build "$here/build" -j "$(nproc)" --target "$@"
else
	cmake --build "$here/build" -j "$(nproc)"
fi
