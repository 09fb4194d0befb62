#!/usr/bin/env bash
# Performance figures, not a test (nothing here passes or fails):
#  - the sample converters against memcpy of the same bytes (Google Benchmark;
#    these depend on the machine);
#  - the instructions one simulated second of render + capture costs, counted by
#    callgrind (the same on every run), split by the source folder of each
#    function: driver/, platform/ (the kernel the driver calls), sim/ (the bus,
#    device and harness) and the rest (C library, tasim itself).
# Everything is built with the release preset (optimised, -Werror) in build/release.
#
#   bash scripts/bench.sh                 # converters and every stream configuration
#   bash scripts/bench.sh --converters    # converters only
#   bash scripts/bench.sh --streams       # callgrind runs only
#   bash scripts/bench.sh --report        # the table again from the last runs' files
#
# A stream configuration runs `tasim stream` on sim/fixtures/hs-8ch-384k.dev for 1
# and for 2 simulated seconds; the difference is one second of steady streaming,
# without start-up and teardown. Instructions become core time at 3e9 per
# core-second.
set -euo pipefail
cd "$(dirname "$0")/.."

converters=1
streams=1
report=0
case "${1:-}" in
--converters) streams=0 ;;
--streams) converters=0 ;;
--report) report=1 ;;
"") ;;
*)
  echo "usage: bash scripts/bench.sh [--converters|--streams|--report]" >&2
  exit 2
  ;;
esac

build=build/release
out=build/bench-out
mkdir -p "$out"
if [ "$report" = 1 ]; then
  converters=0
  [ -f "$out/converters.json" ] && converters=1
  configs=()
  for ch in 2 8; do
    for rate in 48000 192000 384000; do
      [ -f "$out/annotate.$ch-32-$rate-2.txt" ] && configs+=("$ch-32-$rate")
    done
  done
  streams=0
fi
# glibc's memcpy switches to `rep movsb` above a few kilobytes, and on some
# processors and virtual machines (AMD Zen 3 guests here) that runs at under
# 2 GB/s against 35-90 GB/s for its vector loop: the baseline, and every
# same-layout converter that ends in memcpy, would then swing by 20x from run to
# run. The vector loop is the stronger baseline, so it is forced.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.cpu.x86_rep_movsb_threshold=1000000000}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
[ "$report" = 0 ] && cmake --preset release >/dev/null
targets=()
[ "$converters" = 1 ] && targets+=(converter_bench)
[ "$streams" = 1 ] && targets+=(tasim)
[ "${#targets[@]}" != 0 ] && cmake --build --preset release -j 2 --target "${targets[@]}" >/dev/null

if [ "$report" = 0 ] && [ "$converters" = 1 ]; then
  # Five runs of each, in random order, and their medians: single runs of the
  # faster rows move by a tenth of memcpy's speed on a busy machine.
  "$build/tests/asio/converter_bench" --benchmark_min_time=0.1 --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$out/converters.json" 2>/dev/null
fi

[ "$report" = 1 ] || configs=()
if [ "$streams" = 1 ]; then
  if ! command -v valgrind >/dev/null; then
    echo "valgrind is not installed: no instruction counts" >&2
    streams=0
  fi
fi
if [ "$streams" = 1 ]; then
  for ch in 2 8; do
    for rate in 48000 192000 384000; do
      for seconds in 1 2; do
        name="$ch-32-$rate-$seconds"
        valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$name" \
          "$build/tools/tasim" stream --device sim/fixtures/hs-8ch-384k.dev \
          --format "$ch,32,$rate" --seconds "$seconds" >"$out/stream.$name.txt" 2>"$out/valgrind.$name.txt"
        callgrind_annotate --auto=no --inclusive=no --threshold=100 "$out/callgrind.$name" \
          >"$out/annotate.$name.txt"
      done
      configs+=("$ch-32-$rate")
    done
  done
fi

python3 - "$out" "$converters" "${configs[@]}" <<'EOF'
import json, os, re, sys

out, converters, configs = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]

if converters:
    data = json.load(open(os.path.join(out, "converters.json")))
    speed = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                speed[b["run_name"]] = b["bytes_per_second"]
        else:
            speed[b["name"]] = b["bytes_per_second"]
    # The goal of a row: half of memcpy's speed where the layouts match, a
    # quarter where the sample width or the channel count changes. An ASIO row
    # never matches: one channel's run on one side, interleaved frames on the
    # other. Those that keep the sample width are listed apart, against half.
    asio_bytes = {"Int16LSB": 2, "Int24LSB": 3, "Int32LSB": 4, "DSDInt8MSB1": 4}
    def goal(label):
        parts = label.split("/")
        if parts[0] == "frames":
            return 0.5 if parts[1] == parts[2] else 0.25
        return 0.25
    def keeps_width(label):
        parts = label.split("/")
        return parts[0] == "asio" and \
            asio_bytes.get(parts[2]) == int(re.match(r"\d+ch(\d+)", parts[3]).group(1)) // 8
    print("Converter throughput against memcpy of the same bytes (the larger side), medians of 5")
    print(f"{'converter':44} {'GB/s':>7} {'memcpy':>7} {'ratio':>6} {'goal':>5}")
    below, interleaves = [], []
    for name in sorted(speed):
        if name.startswith("memcpy/"):
            continue
        label, size = name.rsplit("/", 1)
        ref = speed.get("memcpy/" + size)
        if not ref:
            continue
        ratio = speed[name] / ref
        if label == "copy16":
            # A reference, not a converter: plain 16-byte loads and stores.
            print(f"{name:44} {speed[name] / 1e9:7.2f} {ref / 1e9:7.2f} {ratio:6.2f}")
            continue
        mark = "" if ratio >= goal(label) else "  below"
        if mark:
            below.append(label)
        if keeps_width(label) and ratio < 0.5:
            interleaves.append(f"{label} {ratio:.2f}")
        print(f"{label:44} {speed[name] / 1e9:7.2f} {ref / 1e9:7.2f} {ratio:6.2f} {goal(label):5.2f}{mark}")
    print(f"{len(below)} below their goal" + (": " + ", ".join(below) if below else ""))
    print(f"{len(interleaves)} ASIO rows keeping the sample width below half of memcpy" +
          (": " + ", ".join(interleaves) if interleaves else ""))
    print()

def split(path):
    parts = {"driver": 0, "platform": 0, "sim": 0, "other": 0}
    total = 0
    line_re = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$")
    for line in open(path):
        m = line_re.match(line)
        if not m or m.group(2).startswith("=>") or ":" not in m.group(2) or "PROGRAM TOTALS" in line:
            if m and "PROGRAM TOTALS" in line:
                total = int(m.group(1).replace(",", ""))
            continue
        ir = int(m.group(1).replace(",", ""))
        where = m.group(2)
        if "/driver/" in where:
            parts["driver"] += ir
        elif "/platform/" in where:
            parts["platform"] += ir
        elif "/sim/" in where:
            parts["sim"] += ir
        else:
            parts["other"] += ir
    # What the threshold left out goes to "other".
    parts["other"] += max(0, total - sum(parts.values()))
    return parts

if configs:
    print("Instructions per simulated second, render + capture (tasim stream, engine road),")
    print("hs-8ch-384k.dev; driver share of one core at 3e9 instructions per core-second")
    print(f"{'configuration':20} {'driver':>12} {'platform':>12} {'sim':>12} {'other':>12} {'driver %core':>12}")
    for c in configs:
        one = split(os.path.join(out, f"annotate.{c}-1.txt"))
        two = split(os.path.join(out, f"annotate.{c}-2.txt"))
        d = {k: two[k] - one[k] for k in one}
        ch, bits, rate = c.split("-")
        label = f"{ch} ch {bits} bit {int(rate) // 1000} kHz"
        print(f"{label:20} {d['driver']:12,} {d['platform']:12,} {d['sim']:12,} {d['other']:12,} "
              f"{100.0 * d['driver'] / 3e9:11.3f}%")
EOF
