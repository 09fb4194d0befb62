#!/usr/bin/env bash
# Checks a Windows deliverable's PE image by reading its headers.
#   check-pe.sh --driver FILE         x64 native kernel image of the driver package
#   check-pe.sh --image-symbols FILE  the unstripped driver image: no C runtime, no
#                                     global constructors
set -euo pipefail
mode=$1
file=$2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
nm=${NM:-x86_64-w64-mingw32-nm}
fails=0
fail() {
  echo "FAIL: $file: $*"
  fails=$((fails + 1))
}

# Little-endian unsigned integer of $2 bytes at file offset $1.
u() {
  local v=0 i b
  read -r -a bytes < <(od -A n -t u1 -j "$1" -N "$2" "$file")
  for ((i = ${#bytes[@]} - 1; i >= 0; i--)); do
    b=${bytes[$i]}
    v=$((v * 256 + b))
  done
  echo $v
}

# The section table: name and characteristics of each section.
sections() {
  local pe count optsize table i off name chars
  pe=$(u 60 4)
  count=$(u $((pe + 6)) 2)
  optsize=$(u $((pe + 20)) 2)
  table=$((pe + 24 + optsize))
  for ((i = 0; i < count; i++)); do
    off=$((table + 40 * i))
    name=$(dd if="$file" bs=1 skip=$off count=8 2>/dev/null | tr -d '\0')
    chars=$(u $((off + 36)) 4)
    echo "$name $chars"
  done
}

case $mode in
--image-symbols)
  syms=$("$nm" "$file")
  # gcc names each translation unit's static-initialisation function so; a
  # driver has no runtime that would call them.
  if grep -q '_GLOBAL__sub_I_' <<<"$syms"; then
    fail "global constructors: $(grep -o '_GLOBAL__sub_I_[^ ]*' <<<"$syms" | tr '\n' ' ')"
  fi
  if grep -Eq ' (__main|_pei386_runtime_relocator|__mingw_[a-z_]*|atexit|__cxa_atexit|malloc|free)$' <<<"$syms"; then
    fail "C runtime code linked in"
  fi
  ;;
--driver)
  [ "$(head -c 2 "$file")" = "MZ" ] || fail "not an MZ image"
  pe=$(u 60 4)
  [ "$(dd if="$file" bs=1 skip="$pe" count=4 2>/dev/null | od -A n -t x1 | tr -d ' \n')" = "50450000" ] ||
    fail "no PE signature"
  machine=$(u $((pe + 4)) 2)
  [ "$machine" -eq $((0x8664)) ] || fail "machine $(printf 0x%x "$machine"), not x64"
  opt=$((pe + 24))
  [ "$(u "$opt" 2)" -eq $((0x20b)) ] || fail "not PE32+"
  subsystem=$(u $((opt + 68)) 2)
  [ "$subsystem" -eq 1 ] || fail "subsystem $subsystem, not native (1)"
  dllchars=$(u $((opt + 70)) 2)
  (((dllchars & 0x40) != 0)) || fail "not DYNAMIC_BASE"
  (((dllchars & 0x100) != 0)) || fail "not NX_COMPAT"
  [ "$(u $((opt + 16)) 4)" -ne 0 ] || fail "no entry point"
  # Data directories start at 112 in PE32+; entry 5 is the base relocation table.
  [ "$(u $((opt + 112 + 5 * 8 + 4)) 4)" -gt 0 ] || fail "no base relocations"
  while read -r name chars; do
    exec_=$(((chars & 0x20000000) != 0))
    write=$(((chars & 0x80000000) != 0))
    if [ $exec_ -eq 1 ] && [ $write -eq 1 ]; then
      fail "section $name is writable and executable"
    fi
  done < <(sections)
  # The kernel refuses a driver whose image checksum is wrong: the 16-bit
  # one's-complement sum of the file with the checksum field taken as zero,
  # plus the file length.
  stored=$(u $((opt + 64)) 4)
  computed=$(od -A n -t u2 -v "$file" | awk -v skip=$(((opt + 64) / 2)) -v size="$(stat -c %s "$file")" '
    { for (i = 1; i <= NF; i++) { if (n != skip && n != skip + 1) { sum += $i; sum = (sum % 65536) + int(sum / 65536) } n++ } }
    END { print sum + size }')
  [ "$stored" -eq "$computed" ] || fail "checksum $(printf 0x%x "$stored"), computed $(printf 0x%x "$computed")"
  # Imports: only from the kernel and the kernel-mode libraries it runs with.
  dlls=$("$objdump" -p "$file" | sed -n 's/^\tDLL Name: //p')
  [ -n "$dlls" ] || fail "no imports"
  while read -r dll; do
    case ${dll,,} in
    ntoskrnl.exe | hal.dll | portcls.sys | usbd.sys | ks.sys) ;;
    *) fail "imports from $dll" ;;
    esac
  done <<<"$dlls"
  [ $fails -eq 0 ] && echo "ok: $file: x64 native driver, imports from $(echo $dlls | tr ' ' ',')"
  ;;
*)
  echo "usage: check-pe.sh --driver|--image-symbols FILE" >&2
  exit 2
  ;;
esac
exit $((fails > 0))
