#!/usr/bin/env bash
# Makes a certificate for this machine's own service that a browser here can
# trust: a small local certificate authority (made once, kept in the folder)
# and a server certificate it signs, for the names the service is reached by.
#
#   scripts/make-localhost-cert.sh [--ec] [--for-package] <folder> [name]
#
# Writes <folder>/ca.pem and ca.key (only when missing: every certificate of
# the folder then chains to the same authority), and <folder>/<name>.pem and
# <name>.key (name "localhost" unless given), an RSA 2048 key, or an EC P-256
# key with --ec. The server certificate names DNS:localhost, IP:127.0.0.1 and
# IP:::1, and DNS:127.0.0.1 for clients that match host names against DNS
# names only. Import ca.pem (never ca.key) into the trust store of the system
# or browser (docs/TLS.md); point cert_file_path and key_file_path at the
# server files. Needs the openssl program.
#
# --for-package: for the Debian package's service, which runs as the user
# velk-listener: the server key and its folder go to the group velk-listener
# (key mode 640, folder 750; run as root, e.g. on /etc/velk-listener/tls).
# Otherwise the key is readable by the one who ran the script only, and a
# service running as another user cannot load it. The authority's key stays
# private either way.
set -euo pipefail

usage="usage: make-localhost-cert.sh [--ec] [--for-package] <folder> [name]"
key_kind=rsa
for_package=
while [ $# -gt 0 ]; do
  case "$1" in
    --ec) key_kind=ec ;;
    --for-package) for_package=velk-listener ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
dir=${1:?$usage}
name=${2:-localhost}
if [ -n "$for_package" ] && ! getent group "$for_package" >/dev/null; then
  echo "make-localhost-cert: no group $for_package: install the package first" >&2
  exit 1
fi
mkdir -p "$dir"
umask 077  # the keys are readable by their owner only

new_key() {  # new_key <file>
  if [ "$key_kind" = ec ]; then
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
  else
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
  fi
}

if [ ! -f "$dir/ca.pem" ] || [ ! -f "$dir/ca.key" ]; then
  new_key "$dir/ca.key"
  openssl req -x509 -new -key "$dir/ca.key" -sha256 -days 3650 -out "$dir/ca.pem" \
    -subj "/CN=VelkListener local CA $(hostname) $(date +%Y%m%d%H%M%S)" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  chmod 644 "$dir/ca.pem"
fi

# 397 days: the longest validity browsers accept for a server certificate.
new_key "$dir/$name.key"
openssl req -new -key "$dir/$name.key" -subj "/CN=localhost" -out "$dir/$name.csr"
cat >"$dir/$name.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1,IP:::1
EOF
openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -sha256 -days 397 -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
chmod 644 "$dir/$name.pem"
rm -f "$dir/$name.csr" "$dir/$name.ext"
if [ -n "$for_package" ]; then
  chgrp "$for_package" "$dir" "$dir/$name.key" "$dir/$name.pem"
  chmod 750 "$dir"
  chmod 640 "$dir/$name.key"
fi
echo "make-localhost-cert: $dir/$name.pem ($key_kind), signed by $dir/ca.pem"
