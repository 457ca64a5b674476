#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prepares the benchmark inputs in the directory given as $1, with the
# openssl command alone:
#   keyset.pass, key.pass          two password files (one line, mode 0600)
#   ca01..ca31                     a line of 31 CA certificates (RSA 2048),
#                                  ca31 self-signed, each CA issued by the next
#   rsaB.key / rsaB-enc.key        leaf keys of B = 2048, 3072, 4096 bits as
#                                  plain and encrypted PKCS#8 (PBES2,
#                                  AES-256-CBC, PBKDF2-HMAC-SHA256, 2048 iterations)
#   rsaB-chainN.pem                leaf (issued by ca01) then ca01..ca(N-1)
#   pad-chain-S.pem                rsa2048 chain of 32 padded to S bytes
#   pad-key-S.key                  rsa2048 plain key padded to S bytes
#   large-chain-L.pem              rsa2048 leaf, then two CAs of their own, each
#                                  of the three carrying one extension of random
#                                  bytes, so that the file is about L bytes
# Sizes S come from PAD_SIZES and L from LARGE_SIZES (bytes, space separated).
set -euo pipefail
dir=$1
chains=${CHAINS:-"1 2 3 4 8 16 32"}
bits_list=${KEY_BITS:-"2048 3072 4096"}
pad_sizes=${PAD_SIZES:-"16777216"}
large_sizes=${LARGE_SIZES:-"14680064"}
mkdir -p "$dir"
cd "$dir"
umask 077

log() { printf '   inputs: %s\n' "$*"; }

openssl rand -hex 24 > keyset.pass
openssl rand -hex 24 > key.pass

# Keys first, in parallel: 31 CA keys and the leaf keys.
log "generating 31 CA keys and leaf keys of ${bits_list// /, } bits"
# shellcheck disable=SC2016 # the inner shell expands its own arguments
{
  for i in $(seq -w 1 31); do echo "ca$i.key 2048"; done
  for b in $bits_list; do echo "rsa$b.key $b"; done
} | xargs -P "$(nproc)" -n 2 sh -c \
  'openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$2 -out "$1" 2>/dev/null' sh

printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > ca.ext
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > leaf.ext

# The CA line, from the root ca31 down to ca01.
log "issuing the CA certificates"
openssl req -x509 -new -key ca31.key -out ca31.pem -days 30 -subj "/CN=Bench CA 31" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
for i in $(seq 30 -1 1); do
  this=$(printf 'ca%02d' "$i")
  issuer=$(printf 'ca%02d' $((i + 1)))
  openssl req -new -key "$this.key" -subj "/CN=Bench CA $i" -out "$this.csr" 2>/dev/null
  openssl x509 -req -in "$this.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial "$((1000 + i))" \
    -days 30 -extfile ca.ext -out "$this.pem" 2>/dev/null
done

for b in $bits_list; do
  log "leaf of $b bits: certificate, encrypted key, chains of ${chains// /, }"
  openssl req -new -key "rsa$b.key" -subj "/CN=bench-$b.example" -out "rsa$b.csr" 2>/dev/null
  openssl x509 -req -in "rsa$b.csr" -CA ca01.pem -CAkey ca01.key -set_serial "$b" -days 30 \
    -extfile leaf.ext -out "rsa$b.pem" 2>/dev/null
  openssl pkcs8 -topk8 -in "rsa$b.key" -v2 aes-256-cbc -v2prf hmacWithSHA256 -iter 2048 \
    -passout file:key.pass -out "rsa$b-enc.key"
  for n in $chains; do
    {
      cat "rsa$b.pem"
      for i in $(seq 1 $((n - 1))); do cat "$(printf 'ca%02d.pem' "$i")"; done
    } > "rsa$b-chain$n.pem"
  done
done

# pad N: N bytes of text lines that PEM readers skip (none starts a PEM block).
pad() {
  local n=$1 line='padding text that PEM readers skip; it starts no PEM block ....'
  local lines=$((n / 64)) rest=$((n % 64))
  awk -v n="$lines" -v l="$line" 'BEGIN { for (i = 0; i < n; i++) print l }'
  if [ "$rest" -gt 0 ]; then printf '%*s\n' $((rest - 1)) '' | tr ' ' '.'; fi
}

full=rsa2048-chain32.pem
if [ ! -f "$full" ]; then
  { cat rsa2048.pem; for i in $(seq 1 31); do cat "$(printf 'ca%02d.pem' "$i")"; done; } > "$full"
fi
# The 32 certificates of the chain, one file each, so padding can go before each.
awk '/-----BEGIN CERTIFICATE-----/{n++} {print > sprintf("part%02d.cert", n)}' "$full"
for s in $pad_sizes; do
  log "padded inputs of $s bytes"
  # Chain: the padding spread over 32 gaps, one before each certificate.
  total=$(cat part*.cert | wc -c)
  padding=$((s - total)); each=$((padding / 32)); last=$((padding - 31 * each))
  {
    for i in $(seq -w 1 32); do
      if [ "$i" = 32 ]; then pad "$last"; else pad "$each"; fi
      cat "part$i.cert"
    done
  } > "pad-chain-$s.pem"
  # Key: the padding before the BEGIN line.
  { pad $((s - $(wc -c < rsa2048.key))); cat rsa2048.key; } > "pad-key-$s.key"
  for f in "pad-chain-$s.pem" "pad-key-$s.key"; do
    [ "$(wc -c < "$f")" -eq "$s" ] || { echo "inputs: $f is not $s bytes" >&2; exit 1; }
  done
done
# large_extension FILE BYTES LINES: an extension file of LINES and one private
# extension that holds an OCTET STRING of BYTES random bytes.
large_extension() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
path, size, constraints = sys.argv[1], int(sys.argv[2]), sys.argv[3]
value = bytes([0x04, 0x84]) + size.to_bytes(4, "big") + os.urandom(size)
with open(path, "w") as f:
    f.write(constraints + "\n1.3.6.1.4.1.55555.1.1=DER:" + value.hex() + "\n")
PY
}
for l in $large_sizes; do
  log "large certificates: a chain of three of about $l bytes"
  # A certificate of E extension bytes takes about E * 4/3 * 65/64 bytes of PEM.
  ext=$(( (l / 3) * 48 / 65 - 1200 ))
  large_extension large-ca.ext "$ext" 'basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign'
  large_extension large-leaf.ext "$ext" 'basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment'
  openssl req -new -key ca03.key -subj "/CN=Bench large root" -out large-root.csr 2>/dev/null
  openssl x509 -req -in large-root.csr -key ca03.key -set_serial 3 -days 30 \
    -extfile large-ca.ext -out large-root.pem 2>/dev/null
  openssl req -new -key ca02.key -subj "/CN=Bench large CA" -out large-ca.csr 2>/dev/null
  openssl x509 -req -in large-ca.csr -CA large-root.pem -CAkey ca03.key -set_serial 2 -days 30 \
    -extfile large-ca.ext -out large-ca.pem 2>/dev/null
  openssl req -new -key rsa2048.key -subj "/CN=bench-large.example" -out large-leaf.csr 2>/dev/null
  openssl x509 -req -in large-leaf.csr -CA large-ca.pem -CAkey ca02.key -set_serial 1 -days 30 \
    -extfile large-leaf.ext -out large-leaf.pem 2>/dev/null
  cat large-leaf.pem large-ca.pem large-root.pem > "large-chain-$l.pem"
  openssl verify -no-CAfile -no-CApath -partial_chain -trusted large-root.pem \
    -untrusted large-ca.pem large-leaf.pem >/dev/null ||
    { echo "inputs: large-chain-$l.pem does not verify" >&2; exit 1; }
  rm -f large-*.ext large-root.pem large-ca.pem large-leaf.pem
done
rm -f part*.cert ./*.csr ./*.srl
log "done in $dir"
