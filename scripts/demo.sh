#!/usr/bin/env bash
# Sets up, builds and runs the simulator's default demo: the USB core layer's view of
# the built-in DAC, then two seconds of audio played and recorded through the audio
# engine, the port and the wave miniport against a device whose clock runs 500 ppm
# fast, and the volume and mute nodes read and set through Kernel Streaming.
# Arguments, when given, go to tasim instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j 2 --target tasim
tasim=./build/default/tools/tasim
if [ $# -gt 0 ]; then
  exec "$tasim" "$@"
fi
"$tasim"
echo
echo "== tasim stream --seconds 2 --drift 500"
"$tasim" stream --seconds 2 --drift 500
echo
echo "== tasim volume --channel 1 --set -12.5"
"$tasim" volume --channel 1 --set -12.5
