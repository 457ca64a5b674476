#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# make_corpus.sh DIR KEYSET_SEED OLD_RECORDS: writes a small seed corpus for
# each fuzz target into DIR/<target>/, made afresh with the openssl command
# and, for the keyset reader, with the KEYSET_SEED program; the records that
# an earlier release wrote, in OLD_RECORDS, join the record reader's seeds.
set -euo pipefail
out=$1
keyset_seed=$(realpath "$2")
old_records=$(realpath "$3")
mkdir -p "$out"
cd "$out"

mkdir -p password_file
printf 'secret\n' > password_file/lf
printf 'secret\r\n' > password_file/crlf
printf 'two\nlines\n' > password_file/two-lines
printf 'nul\0inside' > password_file/nul
printf '%0256d' 0 > password_file/max
: > password_file/empty

# Deploy configurations: a whole one, the smallest, and a few refused.
mkdir -p deploy_config
cat > deploy_config/whole <<'CONF'
# A keyset of the service.
keyset = /etc/service/server.p15
label = service key
password_file = /etc/service/keyset.pass
library = /usr/lib/libcl.so
mode = 0640
owner = root:root
reload = systemctl reload service
lock_timeout = 60
warn_days = 21
CONF
printf 'keyset=/k\nlabel=l\npassword_file=/p' > deploy_config/smallest
printf 'keyset = /k\r\nlabel = l\r\npassword_file = /p\r\nmode = 4755\r\n' > deploy_config/set-id
printf 'keyset = k\nlabel = l\nlabel = m\n' > deploy_config/repeated
printf 'keyset = /k\nlabel = a\0b\npassword_file = /p\n' > deploy_config/nul

# Deployment records: a published one, one never published, and broken ones.
mkdir -p record
hex() { printf "%064d" 0 | tr 0 "$1"; }
printf '{"name":"www","keyset":"/srv/www.p15","label":"service key","key":"/k.pem","cert":"/c.pem","attempt":{"time":"2027-03-01T12:00:00Z","result":"published","line":"karnovelt-deploy: published /srv/www.p15 for www"},"published":{"time":"2027-03-01T12:00:00Z","keyset_sha256":"%s","public_key_sha256":"%s","chain_sha256":["%s","%s"],"subject":"CN=www,O=caf\u00e9","issuer":"CN=ca","serial":"0a","not_before":"2027-03-01T11:00:00Z","not_after":"2027-05-30T11:00:00Z"}}\n' \
  "$(hex a)" "$(hex b)" "$(hex c)" "$(hex d)" > record/published
printf '{"name":"www.d/x","keyset":"/k","label":"l","key":"/k","cert":"/c","attempt":{"time":"2027-03-01T12:00:00Z","result":"failed","line":"a \\"line\\"\\n"},"published":null}' > record/never
printf '{"name":"www","keyset":' > record/cut
printf '[[[[[[[[[[]]]]]]]]]]' > record/deep
for old in "$old_records"/*.json; do
  cp "$old" "record/earlier-$(basename "$old" .json)"
done

# Keys in every accepted form and a few refused ones; the passphrase is "fuzz".
mkdir -p private_key certificate_chain
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'fuzz' > "$work/pass"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/leaf.key" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/ca.key" 2>/dev/null
cp "$work/leaf.key" private_key/pkcs8
openssl rsa -in "$work/leaf.key" -traditional -out private_key/pkcs1 2>/dev/null
openssl pkcs8 -topk8 -in "$work/leaf.key" -passout file:"$work/pass" -v2 aes-256-cbc \
  -out private_key/pkcs8-encrypted
openssl rsa -in "$work/leaf.key" -traditional -aes256 -passout file:"$work/pass" \
  -out private_key/pkcs1-encrypted 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out private_key/ec 2>/dev/null
openssl rsa -in "$work/leaf.key" -pubout -out private_key/public 2>/dev/null

# Chains with the leaf's key in the same file: one certificate, and three.
openssl req -x509 -new -key "$work/ca.key" -days 30 -subj "/CN=Fuzz Root" \
  -addext "basicConstraints=critical,CA:TRUE" -out "$work/root.pem" 2>/dev/null
openssl req -new -key "$work/ca.key" -subj "/CN=Fuzz Intermediate" -out "$work/inter.csr"
printf 'basicConstraints=critical,CA:TRUE\n' > "$work/ca.ext"
openssl x509 -req -in "$work/inter.csr" -CA "$work/root.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 30 -extfile "$work/ca.ext" -out "$work/inter.pem" 2>/dev/null
openssl req -new -key "$work/leaf.key" -subj "/CN=fuzz.example" -out "$work/leaf.csr"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/inter.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 30 -out "$work/leaf.pem" 2>/dev/null
openssl req -x509 -new -key "$work/leaf.key" -days 30 -subj "/CN=self" \
  -out "$work/self.pem" 2>/dev/null
cat "$work/leaf.key" "$work/self.pem" > certificate_chain/single
cat "$work/leaf.key" "$work/leaf.pem" "$work/inter.pem" "$work/root.pem" > certificate_chain/three
cat "$work/leaf.key" "$work/root.pem" "$work/inter.pem" "$work/leaf.pem" > certificate_chain/reversed

rm -rf keyset_reader
mkdir keyset_reader
"$keyset_seed" keyset_reader
