#!/bin/sh
# A test CA and a server certificate it signs, for the loopback update server:
#   make_test_ca.sh DIR
# writes DIR/ca.pem (the certificate clients trust), DIR/ca.key,
# DIR/server.pem and DIR/server.key (for localhost and 127.0.0.1). Both are
# valid for two days.
set -eu
d="$1"
mkdir -p "$d"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
  -days 2 -subj "/CN=quorvane test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$d/server.key" -out "$d/server.csr" \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -out "$d/server.pem" \
  -days 2 -copy_extensions copy
