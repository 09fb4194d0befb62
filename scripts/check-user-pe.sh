#!/usr/bin/env bash
# Checks a user-mode Windows image (program, DLL or Control Panel applet) by
# reading its headers with objdump:
#   check-user-pe.sh FILE --machine x64|x86 --subsystem gui|console [--dll]
#                    [--imports DLL,...] [--exports NAME,...] [--resource TYPE:ID[:LANG],...]
#                    [--callee-pops Class::method=BYTES,...]
# --imports lists the DLLs it may import from; --exports the exact export names;
# --resource what must be there (TYPE a number, a name, or ICON, ICON_GROUP,
# DIALOG, STRING, MANIFEST; LANG a decimal language id); --callee-pops that
# every return of each named function (from the image's symbols) pops BYTES of
# arguments, as an x86 thiscall or stdcall function does and a cdecl one never.
set -euo pipefail
file=$1
shift
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
fails=0
fail() {
  echo "FAIL: $file: $*"
  fails=$((fails + 1))
}
[ -f "$file" ] || { echo "FAIL: $file: missing"; exit 1; }
dump=$("$objdump" -p "$file")
field() { awk -v k="$1" '$1 == k { print $2; exit }' <<<"$dump"; }

dll=no
while [ $# -gt 0 ]; do
  case $1 in
  --machine)
    want=$2; shift 2
    magic=$(field Magic)
    case $want in
    x64) [ "$magic" = "020b" ] || fail "not a PE32+ (x64) image (magic $magic)"
         grep -q "file format pei-x86-64" <<<"$dump" || fail "not an x86-64 image" ;;
    x86) [ "$magic" = "010b" ] || fail "not a PE32 (x86) image (magic $magic)"
         grep -q "file format pei-i386" <<<"$dump" || fail "not an i386 image" ;;
    esac ;;
  --subsystem)
    want=$2; shift 2
    sub=$(field Subsystem)
    case $want in
    gui) [ "$((16#$sub))" = 2 ] || fail "subsystem $sub, not Windows GUI" ;;
    console) [ "$((16#$sub))" = 3 ] || fail "subsystem $sub, not console" ;;
    esac ;;
  --dll)
    dll=yes; shift ;;
  --imports)
    allowed=",$(tr '[:upper:]' '[:lower:]' <<<"$2"),"; shift 2
    while read -r name; do
      [ -n "$name" ] || continue
      lower=$(tr '[:upper:]' '[:lower:]' <<<"$name")
      [[ $allowed == *",$lower,"* ]] || fail "imports from $name"
    done < <(awk '/DLL Name:/ { print $3 }' <<<"$dump") ;;
  --exports)
    want=$(tr ',' '\n' <<<"$2" | sort | tr '\n' ' '); shift 2
    # The export name table: "[ordinal] name" lines after its heading.
    got=$(awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^[ \t]*\[/ { print $NF; next } on { on = 0 }' <<<"$dump" |
      sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "exports '$got', expected '$want'" ;;
  --resource)
    list=$2; shift 2
    # type:name:language of every leaf of the resource tree, from the
    # indentation of objdump's listing.
    have=$(awk '
      function hex(s,   v, i, c) {
        v = 0
        for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", tolower(substr(s, i, 1))) - 1; v = v * 16 + c }
        return v
      }
      /^[0-9a-f]+ +Entry:/ {
        match($0, /^[0-9a-f]+ +/); depth = RLENGTH - length($1)
        if ($0 ~ /name: \[/) { id = $0; sub(/.*\]: /, "", id); sub(/,.*/, "", id) }
        else { id = $0; sub(/.*ID: 0x/, "", id); sub(/,.*/, "", id); id = hex(id) }
        if (depth <= 3) type = id; else if (depth <= 5) name = id; else print type ":" name ":" id
      }' <<<"$dump")
    IFS=, read -r -a wants <<<"$list"
    for w in "${wants[@]}"; do
      IFS=: read -r t n l <<<"$w"
      case $t in ICON) t=3 ;; DIALOG) t=5 ;; STRING) t=6 ;; ICON_GROUP) t=14 ;; MANIFEST) t=24 ;; esac
      pattern="^$t:$n:${l:-[0-9]+}\$"
      grep -Eq "$pattern" <<<"$have" || fail "no resource $w"
    done ;;
  --callee-pops)
    list=$2; shift 2
    code=$("$objdump" -d -C --no-show-raw-insn "$file")
    IFS=, read -r -a wants <<<"$list"
    for w in "${wants[@]}"; do
      name=${w%=*} bytes=${w##*=}
      # The function's instructions: from its label to the blank line after it.
      rets=$(awk -v n="<$name(" 'index($0, n) == index($0, "<") && /^[0-9a-f]+ </ { on = 1; next }
                                 on && /^$/ { exit } on && /\tret/ { sub(/.*\tret[ \t]*/, ""); print "ret " $0 }' <<<"$code")
      want=$(printf 'ret$0x%x' "$bytes")
      [ -n "$rets" ] || { fail "no function $name with a return"; continue; }
      while read -r r; do
        [ "${r// /}" = "${want// /}" ] || fail "$name returns with '$r', expected 'ret \$$(printf '0x%x' "$bytes")'"
      done <<<"$rets"
    done ;;
  *)
    echo "check-user-pe.sh: unknown option $1"; exit 2 ;;
  esac
done

chars=$(awk '/^Characteristics/ { sub(/^0x/, "", $2); print $2; exit }' <<<"$dump")
if [ $dll = yes ]; then
  [ $((16#$chars & 0x2000)) -ne 0 ] || fail "not a DLL"
else
  [ $((16#$chars & 0x2000)) -eq 0 ] || fail "a DLL, not a program"
fi
dllchars=$(field DllCharacteristics)
[ $((16#$dllchars & 0x40)) -ne 0 ] || fail "no dynamic base (ASLR)"
[ $((16#$dllchars & 0x100)) -ne 0 ] || fail "not NX compatible"
if [ $fails -ne 0 ]; then
  exit 1
fi
echo "ok: $file"
