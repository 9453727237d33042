# Sourced by the Windows installer flows: the throwaway code-signing
# certificate, the Windows tree configured to sign with it, and the check of
# an Authenticode signature.

# win_signed_build <build dir> <target>: makes the certificate once and keeps
# it with the tree, so the tree's configuration does not change between runs
# (and the flows after the first rebuild nothing); sets $signing.
win_signed_build() {
  signing="$1/test-signing"
  if [ ! -f "$signing/cert.pem" ] || [ ! -f "$signing/key.pem" ]; then
    mkdir -p "$signing"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=VelkListener test signing" \
      -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" \
      -keyout "$signing/key.pem" -out "$signing/cert.pem" 2>/dev/null
  fi
  cmake --preset win -B "$1" -DVELK_SIGN_CERT="$PWD/$signing/cert.pem" \
    -DVELK_SIGN_KEY="$PWD/$signing/key.pem" >/dev/null
  cmake --build "$1" --target "$2" -j "$(nproc)"
}

signed() {  # signed <file>: an Authenticode signature that verifies; needs $tmp
  osslsigncode verify -CAfile "$signing/cert.pem" -in "$1" >"$tmp/verify.txt" 2>&1 ||
    { sed 's/^/     | /' "$tmp/verify.txt"; return 1; }
}
