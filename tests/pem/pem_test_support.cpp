// SPDX-License-Identifier: Apache-2.0
#include "pem_test_support.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "pem/certificate_chain.h"
#include "pem/private_key.h"

namespace pem_test {

// Builds filler of an exact length and turns raw outputs of the two readers into values the caller
// owns. The filler is 64-byte lines plus one shorter line: 130 gives two full lines and "x\n", and
// 0 gives an empty string. read_key closes a descriptor that is handed back, and read_chain copies
// the DER bytes out before it frees the blob.
std::string padding(size_t len) {
  std::string text;
  text.reserve(len);
  while (text.size() + 64 <= len) {
    text.append(63, 'x');
    text += '\n';
  }
  if (text.size() < len) {
    text.append(len - text.size() - 1, 'x');
    text += '\n';
  }
  return text;
}

KeyRead read_key(const std::string &path, const char *passphrase) {
  SecretBuffer buffer;
  memset(buffer.bytes, 0, sizeof(buffer.bytes));
  if (passphrase != nullptr) {
    strncpy(reinterpret_cast<char *>(buffer.bytes), passphrase, kMaxPasswordLen);
  }
  KeyRead out;
  out.record = std::make_unique<CRYPT_PKCINFO_RSA>();
  // A field that read_private_key leaves unwritten keeps 0xAA, so a comparison with a zero-filled
  // expected record exposes it.
  memset(out.record.get(), 0xAA, sizeof(CRYPT_PKCINFO_RSA));
  EVP_PKEY *key = nullptr;
  int unclosed = -1;
  out.result = read_private_key(path.c_str(), passphrase != nullptr ? buffer.bytes : nullptr, &key,
                                out.record.get(), &unclosed);
  out.key.reset(key);
  if (unclosed >= 0) {
    out.handed_back_open = true;
    close(unclosed);
  }
  return out;
}

ChainRead read_chain(const std::string &path, EVP_PKEY *key) {
  CertificateBlob blob = {nullptr, 0};
  ChainRead out;
  out.result = read_certificate_chain(path.c_str(), key, &blob);
  out.blob_null = blob.der == nullptr && blob.der_len == 0;
  if (blob.der != nullptr) {
    out.der.assign(reinterpret_cast<const char *>(blob.der), static_cast<size_t>(blob.der_len));
  }
  OPENSSL_free(blob.der);
  return out;
}

}  // namespace pem_test
