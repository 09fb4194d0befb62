#!/usr/bin/env bash
# The private-property fuzzer: builds it (clang, AddressSanitizer + UndefinedBehaviorSanitizer,
# `cmake --preset fuzz`) and feeds the driver's pin and filter property handlers for SECONDS
# (default 45).
#
#   bash scripts/fuzz-properties.sh [SECONDS]     e.g. 14400 for four hours
#
# The corpus grows in build/fuzz/property-corpus; an input that crashes, trips a
# sanitizer or leaves a mapping, object or handle behind lands in
# build/fuzz/property-findings and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-45}
out=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 2 --target property_fuzz
mkdir -p "$out/property-corpus" "$out/property-findings"
"$out/tests/asio/property_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
  -rss_limit_mb=2048 -detect_leaks=0 -print_final_stats=1 -print_pcs=0 \
  -artifact_prefix="$out/property-findings/" "$out/property-corpus"
