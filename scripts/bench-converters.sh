#!/usr/bin/env bash
# The sample converters against memcpy of the same bytes (Google Benchmark),
# built with the release preset. Not a test: figures depend on the machine.
# scripts/bench.sh prints them as a table with the instruction counts.
#
#   bash scripts/bench-converters.sh [benchmark options]
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
cmake --preset release >/dev/null
cmake --build --preset release -j 2 --target converter_bench
build/release/tests/asio/converter_bench --benchmark_min_time=0.2 "$@"
