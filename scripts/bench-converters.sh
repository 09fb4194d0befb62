#!/usr/bin/env bash
# The ASIO sample converters against memcpy of the same bytes (Google Benchmark),
# built with optimisation in build/bench. Not a test: figures depend on the machine.
#
#   bash scripts/bench-converters.sh [benchmark options]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j 2 --target converter_bench
build/bench/tests/asio/converter_bench --benchmark_min_time=0.2 "$@"
