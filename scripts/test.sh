#!/usr/bin/env bash
# Sets up, checks formatting, cross-builds and checks the Windows deliverables and
# runs them under Wine, builds and runs every test in the normal and the sanitizer
# (address + undefined behaviour) configurations, the soak tests in the normal one,
# runs the descriptor fuzzer for a minute, then the streaming tests once more under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/format.sh --check
# The Windows deliverables, cross-built and checked; the Linux layout test below
# reads the table this build keeps current.
bash scripts/build-windows.sh --no-setup
# And run under Wine: registration, COM, settings handshake, applet, dialog.
bash scripts/wine-tests.sh
# Everything runs on simulated time: the sanitizers make a run slower, never
# different. The real-device lsusb dumps, when there are any, are the corpus
# tests' input (TA_LSUSB_CORPUS, default ../shared/corpus/lsusb).
corpus="${TA_LSUSB_CORPUS:-../shared/corpus/lsusb}"
corpus_option=()
[ -d "$corpus" ] && corpus_option=(-DTA_LSUSB_CORPUS="$(cd "$corpus" && pwd)")
for preset in default asan; do
  cmake --preset "$preset" "${corpus_option[@]}" >/dev/null
  cmake --build --preset "$preset" -j 2
  ctest --preset "$preset" -LE e2e_soak_tests
done

# Soak, in the normal build: five simulated minutes per pacing scheme and per
# ASIO case here (scripts/soak.sh runs the full hour).
TA_SOAK_SECONDS=300 ctest --preset default -L e2e_soak_tests

# A bounded run of the descriptor fuzzer (clang, ASan + UBSan): fails on any finding.
bash scripts/fuzz.sh 60
# And of the private-property fuzzer (the pin and filter property handlers).
bash scripts/fuzz-properties.sh 45

# The scheduler, and the threads, completions and locks of the streaming path,
# under ThreadSanitizer.
# Death tests fork a threaded process, which ThreadSanitizer does not support.
tsan_tests=(platform_kernel_tests adapter_tests isoengine_test isoengine_sim_test sim_usb_tests entry_tests
            e2e_tests)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j 2 --target "${tsan_tests[@]}"
labels=$(IFS='|'; echo "^(${tsan_tests[*]})$")
ctest --preset tsan -L "$labels" -E 'DeathTest'
