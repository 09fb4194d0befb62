#!/usr/bin/env bash
# Checks the driver package's INF for the sections and references the package
# uses: version block, models per hardware id, install, interface and service
# sections that exist, the image among the copied files, every %string% defined.
#   check-inf.sh INF IMAGE FILTER_NAME HARDWARE_ID...
set -euo pipefail
inf=$1
image=$2
filter=$3
shift 3
fails=0
fail() {
  echo "FAIL: $inf: $*"
  fails=$((fails + 1))
}

# The lines of each section (names lower-cased), comments and blank lines
# dropped (no value of this INF holds a semicolon).
declare -A body=()
declare -A present=()
section=""
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%$'\r'}
  line=${line%%;*}
  line="${line#"${line%%[![:space:]]*}"}"
  line="${line%"${line##*[![:space:]]}"}"
  [ -z "$line" ] && continue
  if [[ $line =~ ^\[(.*)\]$ ]]; then
    section=${BASH_REMATCH[1],,}
    present[$section]=1
    continue
  fi
  body[$section]+="$line"$'\n'
done <"$inf"
has_section() { [ -n "${present[${1,,}]:-}" ]; }
lines_of() { printf '%s' "${body[${1,,}]:-}"; }
# The value of "key = value" in a section (first match, key without case).
value_of() {
  local line key=${2,,}
  while IFS= read -r line; do
    if [[ ${line,,} =~ ^$key[[:space:]]*= ]]; then
      line=${line#*=}
      echo "${line#"${line%%[![:space:]]*}"}"
      return
    fi
  done <<<"${body[${1,,}]:-}"
}
string_of() {
  local v
  v=$(value_of Strings "$1")
  v=${v#\"}
  echo "${v%\"}"
}
# Expands %name% from [Strings].
expand() {
  local s=$1 name
  while [[ $s =~ %([A-Za-z_][A-Za-z0-9_.]*)% ]]; do
    name=${BASH_REMATCH[1]}
    s=${s//%$name%/$(string_of "$name")}
  done
  echo "$s"
}

for s in Version Manufacturer SourceDisksNames SourceDisksFiles DestinationDirs Strings; do
  has_section "$s" || fail "no [$s] section"
done
[ "$(value_of Version Signature)" = '"$Windows NT$"' ] || fail "Signature is not \"\$Windows NT\$\""
[ "$(value_of Version Class)" = MEDIA ] || fail "Class is not MEDIA"
[ "$(value_of Version ClassGuid | tr A-F a-f)" = "{4d36e96c-e325-11ce-bfc1-08002be10318}" ] ||
  fail "ClassGuid is not the media class"
[ -n "$(value_of Version Provider)" ] || fail "no Provider"
[ -n "$(value_of Version CatalogFile)" ] || fail "no CatalogFile"
[[ $(value_of Version DriverVer) =~ ^[0-9]{2}/[0-9]{2}/[0-9]{4},[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  fail "DriverVer is not MM/DD/YYYY,w.x.y.z"
grep -qix "$image *= *1" <<<"$(lines_of SourceDisksFiles)" || fail "$image not in [SourceDisksFiles]"

# Every %token% used must be defined in [Strings] (numbers are directory ids).
for token in $(cat "$inf" | grep -o '%[A-Za-z_][A-Za-z0-9_.]*%' | sort -u); do
  name=${token//%/}
  [ -n "$(value_of Strings "$name")" ] || fail "$token is not in [Strings]"
done

# Manufacturer -> models section for x64 -> install sections.
models=$(lines_of Manufacturer | sed -n 's/^[^=]*=[ \t]*//p')
[ -n "$models" ] || fail "no manufacturer entry"
installs=()
for entry in $models; do
  base=${entry%%,*}
  decorations=${entry#*,}
  [ "$decorations" != "$entry" ] && [[ ${decorations,,} == *ntamd64* ]] || fail "models $base not decorated for NTamd64"
  has_section "$base.NTamd64" || fail "no [$base.NTamd64] models section"
  ids=$(lines_of "$base.NTamd64")
  for id in "$@"; do
    line=$(grep -iF ",$id" <<<"$ids" || true)
    if [ -z "$line" ]; then
      fail "hardware id $id has no model"
      continue
    fi
    install=$(sed -n 's/^[^=]*=[ \t]*\([^,]*\),.*/\1/p' <<<"$line")
    installs+=("$install")
  done
done

for install in $(printf '%s\n' "${installs[@]}" | sort -u); do
  ddi=$install.NTamd64
  has_section "$ddi" || {
    fail "no [$ddi] install section"
    continue
  }
  for copy in $(value_of "$ddi" CopyFiles | tr ',' ' '); do
    has_section "$copy" || fail "CopyFiles section [$copy] missing"
    grep -qix "$image" <<<"$(lines_of "$copy")" || fail "[$copy] does not copy $image"
  done
  for reg in $(value_of "$ddi" AddReg | tr ',' ' '); do
    has_section "$reg" || fail "AddReg section [$reg] missing"
  done
  # The service: a kernel driver (type 1) running the image, tied to the device (0x2).
  service=$(value_of "$ddi.Services" AddService)
  [ -n "$service" ] || fail "no AddService in [$ddi.Services]"
  IFS=, read -r _ flags service_section <<<"$service"
  (((flags & 2) != 0)) || fail "AddService does not set the function driver flag 0x2"
  has_section "$service_section" || fail "service section [$service_section] missing"
  [ "$(value_of "$service_section" ServiceType)" = 1 ] || fail "ServiceType is not kernel driver (1)"
  [[ $(value_of "$service_section" ServiceBinary) == *\\$image ]] || fail "ServiceBinary is not $image"
  # Interfaces: audio, render and capture categories on the filter's reference string.
  interfaces=$(lines_of "$ddi.Interfaces" | sed -n 's/^AddInterface[ \t]*=[ \t]*//Ip')
  for category in KSCATEGORY_AUDIO KSCATEGORY_RENDER KSCATEGORY_CAPTURE; do
    line=$(grep -F "%$category%," <<<"$interfaces" || true)
    if [ -z "$line" ]; then
      fail "no $category interface"
      continue
    fi
    IFS=, read -r _ reference interface_section <<<"$line"
    [ "$(expand "$reference")" = "$filter" ] || fail "$category reference is not \"$filter\""
    has_section "$interface_section" || fail "interface section [$interface_section] missing"
  done
done
[ "$(string_of KSCATEGORY_AUDIO)" = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}" ] || fail "KSCATEGORY_AUDIO value"
[ "$(string_of KSCATEGORY_RENDER)" = "{65E8773E-8F56-11D0-A3B9-00A0C9223196}" ] || fail "KSCATEGORY_RENDER value"
[ "$(string_of KSCATEGORY_CAPTURE)" = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}" ] || fail "KSCATEGORY_CAPTURE value"

[ $fails -eq 0 ] && echo "ok: $inf: ${#installs[@]} hardware id(s), filter $filter"
exit $((fails > 0))
