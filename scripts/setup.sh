#!/usr/bin/env bash
# Installs what the build needs on a Debian machine; does nothing when it is all there.
set -euo pipefail
need=()
# clang and its runtime libraries (libFuzzer, sanitizers) build the descriptor fuzzer.
# The Windows deliverables: mingw-w64's x64 cross compiler with its kit headers
# and binutils (dlltool, objdump), the i686 one for the 32-bit Control Panel
# applet, and the test-signing tools.
for pkg in cmake ninja-build g++ libgtest-dev libgmock-dev clang-format clang libclang-rt-dev \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev osslsigncode openssl \
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev \
  libbenchmark-dev \
  wine wine64 wine32:i386 fonts-wine xvfb x11-utils x11-apps netpbm; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# Wine runs the Windows deliverables (scripts/wine-tests.sh): Debian's wrappers,
# the 64-bit and the 32-bit loader (WOW64 for the 32-bit applet), Wine's own
# fonts, a virtual X server, xwininfo, and xwd with netpbm for the screenshot.
# The 32-bit loader comes from the i386 architecture.
if [[ " ${need[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi
