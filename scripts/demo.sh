#!/usr/bin/env bash
# Sets up, builds and runs the simulator's default demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j 2 --target tasim
./build/default/tools/tasim "$@"
