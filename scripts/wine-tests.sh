#!/usr/bin/env bash
# Runs the Windows deliverables under Wine, after scripts/build-windows.sh: the
# ASIO driver's self-registration (regsvr32), its COM object, the settings key
# and change events between processes, the Control Panel applet, and the
# control panel's dialog on a virtual X display, which it also photographs
# (build/wine/cpl-dialog.png). The probes that look are in tests/wine/.
# The Wine prefix is build/wine/prefix64; delete it to start from a fresh one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/windows/windows
package=$root/build/windows/package
out=$root/build/wine
mkdir -p "$out"
started=$SECONDS

export WINEPREFIX=$out/prefix64 WINEARCH=win64 WINEDEBUG=-all
# No prompts to install Mono or Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Debian's wine wrapper starts the 32-bit loader first; the x64 programs run on
# the 64-bit one, which also runs on a kernel without 32-bit support.
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINELOADER=$wine64
probe=$bin/wine/wine_probe.exe
probe64=$bin/wine/applet64
probe32=$bin/wine/i686
title="Talvo USB Audio Driver"

# Wine and the X server run outside the simulated clock: every wait here is on
# a condition (a window, a file, a process), bounded in wall time only so that
# a hang ends the run instead of blocking it.
wait_until() {
  local bound=$1
  shift
  local end=$((SECONDS + bound))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

xvfb_pid=
cpl_pid=
cleanup() {
  if [ -n "$cpl_pid" ]; then kill "$cpl_pid" 2>/dev/null || true; fi
  "$wineserver" -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP

step() { echo "-- $*"; }
run() { "$wine64" "$@"; }

# A display of its own: the first free number, which Xvfb reports once it listens.
rm -f "$out/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.log" &
xvfb_pid=$!
wait_until 60 test -s "$out/display" || { echo "Xvfb did not start"; cat "$out/xvfb.log"; exit 1; }
DISPLAY=":$(cat "$out/display")"
export DISPLAY

# A wineserver left by an interrupted run ends first.
"$wineserver" -k 2>/dev/null || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "a fresh Wine prefix"
  prefix_start=$SECONDS
  run wineboot -i >/dev/null 2>&1
  "$wineserver" -w
  echo "prefix made in $((SECONDS - prefix_start)) s"
fi
# Debian's Wine does not find its own fonts (Tahoma for "MS Shell Dlg", Marlett
# for the caption buttons) where fonts-wine puts them: the prefix gets copies.
if compgen -G "/usr/share/wine/fonts/*.ttf" >/dev/null; then
  mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
  cp -u /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
fi
# One wineserver for the whole run: the registry stays in memory exactly as the
# programs wrote it, and each program starts faster.
"$wineserver" -p
# A caption and frame drawn by Wine itself: there is no window manager.
run reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null

# ---- the ASIO driver's registration
dll=$(run winepath -w "$package/x64/ta_usbaudio_asio.dll")
moved_dir="$WINEPREFIX/drive_c/ta test/moved"
mkdir -p "$moved_dir"
cp "$package/x64/ta_usbaudio_asio.dll" "$moved_dir/"
moved='C:\ta test\moved\ta_usbaudio_asio.dll'
registration=(
  "register|$dll|registered"
  "register|$dll|registered"   # again from the same path
  "register|$moved|registered" # the module moved
  "unregister|$moved|unregistered"
  "unregister|$moved|unregistered" # nothing registered
  "register|$dll|registered"
)
for row in "${registration[@]}"; do
  IFS='|' read -r action path state <<<"$row"
  step "regsvr32 $action $path"
  flag=()
  [ "$action" = unregister ] && flag=(/u)
  run regsvr32 /s "${flag[@]}" "$path"
  if [ "$state" = registered ]; then
    run "$probe" registry registered "$path"
  else
    run "$probe" registry unregistered
  fi
done

# ---- the driver runtime's guarded call: what a routine raises is caught
step "guarded call"
run "$bin/wine/guard_probe.exe"

# ---- the driver object through COM, and the settings between processes
step "COM"
run "$probe" com
step "settings and change events"
run "$probe" settings "$(run winepath -w "$probe")"

# ---- the Control Panel applet
# The started program lives where the setup key's 128 characters can name it,
# in a directory with a space in its name.
applet_case() { # <probe directory> <applet> <marker directory under drive_c>
  local dir="$WINEPREFIX/drive_c/ta test/$3"
  mkdir -p "$dir"
  cp "$1/marker_tool.exe" "$dir/marker tool.exe"
  cp "$1/marker_tool.exe" "$dir/decoy.exe"
  run "$1/applet_probe.exe" "$(run winepath -w "$2")" "C:\\ta test\\$3"
}
# The applet's sources built for x64 run on any machine.
step "applet (x64 build of its sources)"
applet_case "$probe64" "$probe64/ta_usbaudio64.cpl" x64
# Wine's own Control Panel opens it the way Windows does: one entry, double-clicked.
step "control.exe with the applet (x64 build)"
log="$WINEPREFIX/drive_c/ta test/x64/marker tool.exe.started"
marks() { { cat "$log" 2>/dev/null || true; } | grep -c started || true; }
before=$(marks)
marked_again() { [ "$(marks)" -gt "$before" ]; }
run control.exe "$(run winepath -w "$probe64/ta_usbaudio64.cpl")"
wait_until 60 marked_again || { echo "FAILED: control.exe started nothing"; exit 1; }
run "$probe" release
echo "control.exe: ok"
# The 32-bit deliverables need a kernel that runs 32-bit code.
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  # The 64-bit loader hands a 32-bit program to the 32-bit one next to it.
  step "applet (the 32-bit deliverable, WOW64)"
  applet_case "$probe32" "$package/x86/ta_usbaudio.cpl" x86
  # The 32-bit ASIO DLL registers in the 32-bit view and leaves the 64-bit one alone.
  dll32=$(run winepath -w "$package/x86/ta_usbaudio_asio.dll")
  regsvr32_32='C:\windows\syswow64\regsvr32.exe'
  step "regsvr32 (32-bit) register $dll32"
  run "$regsvr32_32" /s "$dll32"
  run "$probe" registry registered "$dll32" 32
  run "$probe" registry registered "$dll"
  step "regsvr32 (32-bit) unregister $dll32"
  run "$regsvr32_32" /s /u "$dll32"
  run "$probe" registry unregistered 32
  run "$probe" registry registered "$dll"
elif [ "${TA_WINE_REQUIRE_32BIT:-0}" = 1 ]; then
  echo "FAILED: this kernel runs no 32-bit programs, and TA_WINE_REQUIRE_32BIT=1"
  exit 1
else
  echo "SKIPPED: the 32-bit applet and ASIO DLL (this kernel runs no 32-bit programs)"
fi

# ---- the control panel's dialog
step "control panel dialog"
run "$probe" write buffer_size 512
run "$probe" write sampling_rate 48000
run "$package/x64/ta_usbaudio_cpl.exe" &
cpl_pid=$!
wait_until 120 xwininfo -name "$title" >/dev/null 2>&1 || { echo "FAILED: no window \"$title\""; exit 1; }
run "$probe" dialog 512 48000
step "a second start finds the running dialog and ends"
timeout 120 "$wine64" "$package/x64/ta_usbaudio_cpl.exe"
dialogs=$(run "$probe" count-dialogs | tr -d '\r')
[ "$dialogs" = 1 ] || { echo "FAILED: $dialogs dialogs titled \"$title\", expected 1"; exit 1; }
window=$(xwininfo -name "$title" | awk '/Window id:/ {print $4}')
xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng >"$out/cpl-dialog.png"
echo "screenshot: $out/cpl-dialog.png"
step "the dialog's trackbar, the settings and the change event"
run "$probe" dialog-handshake
run "$probe" close-dialog
cpl_ended() { ! kill -0 "$cpl_pid" 2>/dev/null; }
wait_until 60 cpl_ended || { echo "FAILED: the program did not end"; exit 1; }
cpl_pid=

echo "wine tests passed in $((SECONDS - started)) s"
