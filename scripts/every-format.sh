#!/usr/bin/env bash
# Every device, every format: for each shipped fixture, every format its
# descriptors offer (each alternate setting's channels and width at every rate
# its clock or format descriptor lists, and at every rate of the driver's packet
# table inside a continuous range), under the pacing its descriptors choose, at
# device clock drifts of -1000, 0 and +1000 ppm, one `tasim stream` run each.
# A run passes when tasim exits 0: bit exact render, capture in order, no
# violation, underrun, overflow, recovery or failed transfer, nothing left behind.
# Prints one line per case and a summary; exits 1 when any case failed.
#
# usage: scripts/every-format.sh [--seconds S] [--only FIXTURE.dev] [--no-build]
#
# Devices that cannot stream without ASIO (DSD-capable ones) and formats whose
# start the device refuses are listed as "n/a" with the reason, not as failures.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=1
only=""
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [--seconds S] [--only FIXTURE.dev] [--no-build]" >&2; exit 1 ;;
  esac
done

if [ "$build" = 1 ]; then
  cmake --preset default >/dev/null || exit 1
  cmake --build --preset default -j 2 --target tasim >/dev/null || exit 1
fi
tasim=./build/default/tools/tasim
[ -x "$tasim" ] || { echo "no $tasim: build it first" >&2; exit 1; }

python3 - "$tasim" "$seconds" "$only" <<'PY'
import glob, json, os, subprocess, sys

tasim, seconds, only = sys.argv[1], sys.argv[2], sys.argv[3]
# The driver's packet table: the render rates it can pace.
TABLE = [8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000,
         352800, 384000]

def rates_of(alt):
    r = alt.get("rates") or {}
    rates = set(r.get("discrete") or [])
    for rng in r.get("ranges") or []:
        lo, hi = rng["min"], rng["max"]
        if lo == hi:
            rates.add(lo)
        else:
            rates.update(x for x in TABLE if lo <= x <= hi)
    return sorted(rates)

def formats_of(doc):
    """(channels, bits, rate) of every PCM setting of the render interface, or of
    the capture interface when the device has no render."""
    role = "render" if doc.get("render") is not None else "capture"
    out = []
    for si in doc.get("streamingInterfaces") or []:
        if si.get("role") != role:
            continue
        for alt in si.get("alternates") or []:
            f = alt.get("format")
            if not f or "PCM" not in (f.get("tag") or ""):
                continue
            for rate in rates_of(alt):
                item = (f["channels"], f["resolution"], rate)
                if item not in out:
                    out.append(item)
    return out

fixtures = sorted(glob.glob("sim/fixtures/*.dev"))
if only:
    fixtures = [f for f in fixtures if os.path.basename(f) == only]
passed = failed = skipped = 0
for fixture in fixtures:
    name = os.path.basename(fixture)
    inspect = subprocess.run([tasim, "inspect", "--device", fixture, "--json"],
                             capture_output=True, text=True)
    if inspect.returncode != 0:
        print(f"{name}: n/a (the driver refuses the device)")
        skipped += 1
        continue
    doc = json.loads(inspect.stdout)
    if doc.get("dsd"):
        print(f"{name}: n/a (announces DSD: only ASIO streams run on it)")
        skipped += 1
        continue
    for ch, bits, rate in formats_of(doc):
        for drift in (-1000, 0, 1000):
            fmt = f"{ch},{bits},{rate}"
            run = subprocess.run([tasim, "stream", "--device", fixture, "--format", fmt,
                                  "--seconds", seconds, "--drift", str(drift)],
                                 capture_output=True, text=True)
            text = run.stdout + run.stderr
            pacing = "?"
            for line in text.splitlines():
                if line.startswith("Ran:") and "pacing" in line:
                    pacing = line.split("pacing", 1)[1].strip()
            problems = [l[len("Problem: "):] for l in text.splitlines() if l.startswith("Problem: ")]
            errors = [l[len("error: "):] for l in text.splitlines() if l.startswith("error: ")]
            case = f"{name} {fmt} {pacing or '-'} drift {drift:+d} ppm"
            if run.returncode == 0:
                print(f"{case}: ok")
                passed += 1
            elif errors and ("refused" in errors[0] or "start failed" in errors[0]):
                print(f"{case}: n/a ({errors[0]})")
                skipped += 1
            else:
                why = "; ".join(problems or errors or [f"exit status {run.returncode}"])
                print(f"{case}: FAILED ({why})")
                failed += 1
print(f"{passed} passed, {failed} failed, {skipped} not applicable")
sys.exit(1 if failed else 0)
PY
