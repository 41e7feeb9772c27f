#!/bin/sh
# Builds the sample clips that the demo and the tests use into media/, each
# with a sidecar CLIP.json of facts and ground truth, from Debian packages only:
# a public-domain portrait taken from the python3-skimage package (downloaded,
# not installed), espeak-ng speech, ffmpeg, sox (also for room noise), numpy
# and python3-opencv.
# A clip counts as there when its sidecar is and records the clip's checksum;
# only missing or incomplete clips are built.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
media="$here/media"
clips="talking_face.mp4 talking_face_noisy.mp4 yawpitch_astronaut.mp4"

missing=""
for clip in $clips; do
  sum=""
  [ -f "$media/$clip" ] && sum=$(sha256sum "$media/$clip" | cut -d' ' -f1)
  [ -n "$sum" ] && grep -qs "\"sha256\": \"$sum\"" "$media/$clip.json" || missing="$missing $clip"
done
[ -n "$missing" ] || exit 0

mkdir -p "$media"
work=$(mktemp -d "$media/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "setup: building the sample clips$missing into media/ (about a minute or two)"

if ! (cd "$work" && apt-get download python3-skimage) > "$work/download.log" 2>&1; then
  cat "$work/download.log" >&2
  echo "setup: could not download the python3-skimage package for its portrait; is the package list current (apt-get update)?" >&2
  exit 1
fi
dpkg -x "$work"/python3-skimage_*.deb "$work/package"
cp "$work/package/usr/lib/python3/dist-packages/skimage/data/astronaut.png" "$work/astronaut.png"
version=$(dpkg-deb -f "$work"/python3-skimage_*.deb Version)

# Debian's own Python, which has the numpy and OpenCV modules set-up installs.
/usr/bin/python3 "$here/scripts/make-sample-media.py" "$work" "$version" "$media" $missing
