#!/usr/bin/env bash
# Test-signs a Windows image with a self-made code-signing certificate, made once
# per build folder (never committed). Good for a test machine with test signing on,
# not for release: see README.
#   sign-test.sh CERT_DIR IN OUT        sign IN into OUT
#   sign-test.sh --verify CERT_DIR FILE check FILE's signature against that certificate
# (check-pe.sh checks the image checksum the signing must leave right).
set -euo pipefail
verify=0
if [ "${1:-}" = "--verify" ]; then
  verify=1
  shift
fi
cert_dir=$1
cert=$cert_dir/test-signing.crt
key=$cert_dir/test-signing.key

if [ $verify -eq 1 ]; then
  file=$2
  out=$(osslsigncode verify -CAfile "$cert" -in "$file" 2>&1) || {
    echo "$out"
    echo "FAIL: $file: signature does not verify"
    exit 1
  }
  echo "ok: $file signed by $(openssl x509 -in "$cert" -noout -subject)"
  exit 0
fi

in=$2
out=$3
if [ ! -f "$cert" ] || [ ! -f "$key" ]; then
  mkdir -p "$cert_dir"
  openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 3650 \
    -subj "/CN=Talvo USB Audio Test Signing/O=Talvo (test only)" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$key" -out "$cert" 2>/dev/null
  # The form a test machine imports (certutil/certmgr): DER.
  openssl x509 -in "$cert" -outform DER -out "$cert_dir/test-signing.cer"
fi
rm -f "$out"
osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Talvo USB Audio Driver" \
  -in "$in" -out "$out" >/dev/null
