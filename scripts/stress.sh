#!/usr/bin/env bash
# Timing under load: with two CPU hogs keeping both cores busy, runs every
# platform, streaming, adapter and end-to-end suite ten times in a row (any
# failure stops it), then, with --full, the README's whole test command twice
# on a fresh clone. On simulated time none of this may flake.
#   bash scripts/stress.sh [--full] [--repeat N]
set -euo pipefail
cd "$(dirname "$0")/.."
full=0
repeat=10
while [ $# -gt 0 ]; do
  case "$1" in
    --full) full=1 ;;
    --repeat) repeat="$2"; shift ;;
    *) echo "usage: $0 [--full] [--repeat N]" >&2; exit 1 ;;
  esac
  shift
done

bash scripts/setup.sh
# A build of its own, so that work in build/default cannot change the binaries
# under the run.
build=build/stress
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j 2

hogs=()
stop_hogs() { [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null || true; }
trap stop_hogs EXIT
for _ in 1 2; do
  yes >/dev/null &
  hogs+=($!)
done
echo "== load: ${#hogs[@]} CPU hogs ($(nproc) cores)"

suites=(platform_kernel_tests ksfilter_portcls_tests sim_usb_tests adapter_tests isoengine_test
        isoengine_sim_test entry_tests e2e_tests e2e_engine_tests)
labels=$(IFS='|'; echo "^(${suites[*]})$")
start=$(date +%s)
ctest --test-dir "$build" -j 2 -L "$labels" --repeat "until-fail:$repeat" --output-on-failure |
  tail -n 3
echo "== ${#suites[@]} suites x $repeat under load: passed in $(( $(date +%s) - start )) s"

if [ "$full" = 1 ]; then
  clone=$(mktemp -d)
  git clone -q . "$clone/repo"
  for run in 1 2; do
    start=$(date +%s)
    (cd "$clone/repo" && git clean -qfdx && bash scripts/test.sh > "$clone/test-$run.log" 2>&1) ||
      { echo "== test command run $run FAILED (log: $clone/test-$run.log)"; exit 1; }
    echo "== test command on a fresh clone, run $run under load: passed in $(( $(date +%s) - start )) s"
  done
  rm -rf "$clone"
fi
