#!/bin/sh
# Installs everything a fresh Debian 12 machine needs to build, test and run
# the program, puts the CNN face detector model into share/kwimbly/ and builds
# the sample clips into media/.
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
  bzip2 sox python3 python3-numpy python3-opencv opencv-data time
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
model_sha256=be467b1a76f482693de3b0f6a1ff91d092319be71523d4d4b0628f6a53fcb87a
shared_model="$here/../shared/models/mmod_human_face_detector.dat"
sha256_of() {
  sha256sum "$1" | cut -d' ' -f1
}
if [ -s "$model" ]; then
  # A file put there by hand is checked like a fetched one: a wrong one would
  # only fail later, in the middle of a run, as a model of another version.
  if [ "$(sha256_of "$model")" != "$model_sha256" ]; then
    echo "setup: $model is not the expected CNN face detector model (its SHA-256 differs); remove it and run set-up again to fetch the right one" >&2
    exit 1
  fi
else
  if [ -s "$shared_model" ]; then
    cp "$shared_model" "$model.part"
  else
    url="http://dlib.net/files/mmod_human_face_detector.dat.bz2"
    echo "setup: downloading the CNN face detector model from $url"
    if ! curl -fsSL "$url" | bunzip2 > "$model.part"; then
      rm -f "$model.part"
      echo "setup: could not download $url; put mmod_human_face_detector.dat into share/kwimbly/ by hand" >&2
      exit 1
    fi
  fi
  if [ "$(sha256_of "$model.part")" != "$model_sha256" ]; then
    rm -f "$model.part"
    echo "setup: the CNN face detector model fetched is not the expected one (its SHA-256 differs); nothing was installed" >&2
    exit 1
  fi
  mv "$model.part" "$model"
fi

for f in /usr/share/dlib/shape_predictor_68_face_landmarks.dat \
         /usr/share/pocketsphinx/model/en-us/en-us; do
  [ -e "$f" ] || { echo "setup: $f is missing after installation" >&2; exit 1; }
done
"$here/scripts/make-sample-media.sh"
echo "setup: done"
