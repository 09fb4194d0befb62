#!/usr/bin/env bash
# The sample converters against memcpy of the same bytes (Google Benchmark),
# built with the release preset. Not a test: figures depend on the machine.
# scripts/bench.sh prints them as a table with the instruction counts.
#
#   bash scripts/bench-converters.sh [benchmark options]
set -euo pipefail
cd "$(dirname "$0")/.."
# glibc's memcpy switches to `rep movsb` above a few kilobytes, and on some
# processors and virtual machines (AMD Zen 3 guests here) that runs at under
# 2 GB/s against 35-90 GB/s for its vector loop: the baseline, and every
# same-layout converter that ends in memcpy, would then swing by 20x from run to
# run. The vector loop is the stronger baseline, so it is forced.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.cpu.x86_rep_movsb_threshold=1000000000}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
cmake --preset release >/dev/null
cmake --build --preset release -j 2 --target converter_bench
build/release/tests/asio/converter_bench --benchmark_min_time=0.2 "$@"
