#!/usr/bin/env bash
# Sets up, builds and runs the simulator's default demo: the USB core layer's view of
# the built-in DAC, then two seconds of audio through the whole driver stack against a
# device whose clock runs 500 ppm fast. Arguments, when given, go to tasim instead.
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
