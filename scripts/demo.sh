#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job, end to end: builds karnovelt and the bundled libcl.so, makes a
# throwaway RSA key (encrypted PKCS#8) with a three-certificate chain, converts
# them into a new keyset, and shows what was written.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake g++ make pkg-config libssl-dev nlohmann-json3-dev openssl

build=build/demo
jobs=$(job_count)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARNOVELT_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target karnovelt cl >/dev/null
karnovelt=$PWD/$build/src/driver/karnovelt
libcl=$PWD/$build/libcl/libcl.so

work=$PWD/$build/run
rm -rf "$work"
mkdir -p "$work"
cd "$work"
umask 077

echo "== inputs in $work"
openssl rand -hex 24 > keyset.pass
openssl rand -hex 24 > key.pass
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 \
  -subj "/CN=Demo Root CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr \
  -subj "/CN=Demo Intermediate CA" 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 \
  -extfile ca.ext -out inter.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -aes-256-cbc \
  -pass file:key.pass -out server.key 2>/dev/null
openssl req -new -key server.key -passin file:key.pass -out server.csr \
  -subj "/CN=demo.example" 2>/dev/null
openssl x509 -req -in server.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 \
  -out server.pem 2>/dev/null
cat server.pem inter.pem root.pem > fullchain.pem
head -n 1 server.key
openssl crl2pkcs7 -nocrl -certfile fullchain.pem | openssl pkcs7 -print_certs -noout

echo "== conversion"
set -x
"$karnovelt" --library "$libcl" --key server.key --cert fullchain.pem --out demo.p15 \
  --label "Demo server key" --password-file keyset.pass --input-password-file key.pass
set +x
ls -l demo.p15

echo "== the new keyset (openssl asn1parse, first lines)"
openssl asn1parse -inform DER -i -in demo.p15 > demo.asn1
head -n 45 demo.asn1
echo "... (the whole tree is in $work/demo.asn1)"

echo "== a second run never replaces the file"
set +e
"$karnovelt" --library "$libcl" --key server.key --cert fullchain.pem --out demo.p15 \
  --label "Demo server key" --password-file keyset.pass --input-password-file key.pass
echo "exit status $?"
