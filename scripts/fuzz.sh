#!/usr/bin/env bash
# The descriptor fuzzer: builds it (clang, AddressSanitizer + UndefinedBehaviorSanitizer,
# `cmake --preset fuzz`) and runs it for SECONDS (default 60).
#
#   bash scripts/fuzz.sh [SECONDS]      e.g. bash scripts/fuzz.sh 14400 for four hours
#
# Seeds: every fixture (sim/fixtures, the findings kept in sim/fixtures/malformed)
# and every device and configuration of the lsusb dumps in $TA_LSUSB_CORPUS (a
# folder outside the repository; default ../shared/corpus/lsusb when it exists),
# converted now by the importer and never kept in the repository.
# The corpus grown over runs stays in build/fuzz/corpus; an input that crashes,
# trips a sanitizer or leaks lands in build/fuzz/findings and the script fails.
# `build/fuzz/tests/fuzz/descriptor_fuzz_tool show FINDING` prints it as a fixture.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 2 --target descriptor_fuzz descriptor_fuzz_tool
tool=$out/tests/fuzz/descriptor_fuzz_tool
rm -rf "$out/seeds"
mkdir -p "$out/seeds" "$out/corpus" "$out/findings"
lsusb=()
corpus="${TA_LSUSB_CORPUS:-../shared/corpus/lsusb}"
[ -d "$corpus" ] && lsusb=("$corpus")
"$tool" seeds "$out/seeds" sim/fixtures "${lsusb[@]}"
"$tool" seeds "$out/seeds" sim/fixtures/malformed
# Leaks are counted by the harness itself (driver pool and IRPs); the simulator's
# and platform's own bookkeeping is not the driver's.
"$out/tests/fuzz/descriptor_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=20 \
  -rss_limit_mb=2048 -detect_leaks=0 -print_final_stats=1 -print_pcs=0 \
  -artifact_prefix="$out/findings/" "$out/corpus" "$out/seeds"
