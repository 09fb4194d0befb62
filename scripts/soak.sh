#!/usr/bin/env bash
# The soak tests at their full length: an hour of simulated streaming per
# pacing scheme (explicit feedback 1000 ppm fast and slow, implicit feedback
# duplex, the fixed pattern), bit-exact, no underrun, the FIFO in bounds; and
# an hour per case through the ASIO driver (PCM duplex, device clocks 1000 ppm
# fast and slow, DSD), bit-exact both ways, every buffer switch in order and on
# time. The test command runs them for five simulated minutes each.
#   bash scripts/soak.sh [SECONDS]     (default 3600)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-3600}"
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j 2 --target e2e_soak_tests asio_soak_tests
start=$(date +%s)
TA_SOAK_SECONDS="$seconds" ./build/default/tests/e2e/e2e_soak_tests
TA_SOAK_SECONDS="$seconds" ./build/default/tests/asio_driver/asio_soak_tests
echo "== soak of $seconds simulated seconds per case: $(( $(date +%s) - start )) s of wall time"
