#!/usr/bin/env bash
# Cross-builds the Windows deliverables with mingw-w64 (build/windows) and checks
# them: the layout table, the PE images, the signature and the INF. The driver
# package (test-signed ta_usbaudio.sys and its INF) lands in build/windows/package.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-setup" ] || bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j 2
ctest --preset windows
