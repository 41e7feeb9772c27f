#!/bin/sh
# Installs everything a fresh Debian 12 machine needs to build, test and run
# the program, then puts the CNN face detector model into share/kwimbly/.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)

packages="
  build-essential cmake pkg-config ca-certificates curl
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libswresample-dev libavdevice-dev libavfilter-dev
  libsdl2-dev
  libopencv-dev
  libdlib-dev libdlib-data libblas-dev liblapack-dev libopenblas0-pthread
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  libwebsocketpp-dev libasio-dev
  nlohmann-json3-dev
  libgtest-dev googletest
  ffmpeg espeak-ng xvfb xauth
"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing$missing"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
fi

model="$here/share/kwimbly/mmod_human_face_detector.dat"
shared_model="$here/../shared/models/mmod_human_face_detector.dat"
if [ ! -s "$model" ]; then
  if [ -s "$shared_model" ]; then
    cp "$shared_model" "$model"
  else
    url="http://dlib.net/files/mmod_human_face_detector.dat.bz2"
    echo "setup: downloading the CNN face detector model from $url"
    if ! curl -fsSL "$url" | bunzip2 > "$model.part"; then
      rm -f "$model.part"
      echo "setup: could not download $url; put mmod_human_face_detector.dat into share/kwimbly/ by hand" >&2
      exit 1
    fi
    mv "$model.part" "$model"
  fi
fi

for f in /usr/share/dlib/shape_predictor_68_face_landmarks.dat \
         /usr/share/pocketsphinx/model/en-us/en-us; do
  [ -e "$f" ] || { echo "setup: $f is missing after installation" >&2; exit 1; }
done
echo "setup: done"
