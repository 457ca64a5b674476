// SPDX-License-Identifier: Apache-2.0
#include "os/digest.h"

#include <errno.h>

#include <openssl/evp.h>

#include "os/openssl_holders.h"
#include "os/read_file.h"

namespace {

constexpr size_t kDigestLen = 32;

// Array references fix both sizes at compile time, so no length is checked: 32 bytes give 64
// digits plus the NUL, 65 in all.
void to_hex(const unsigned char (&digest)[kDigestLen], char (&out)[kSha256HexSize]) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kDigestLen; i++) {
    // High four bits first: 0xa7 becomes 'a', then '7'.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  out[2 * kDigestLen] = '\0';
}

}  // namespace

int sha256_hex(const void *bytes, size_t len, char (&out)[kSha256HexSize]) {
  // Emptied before anything can fail, since to_hex fills it only on success.
  out[0] = '\0';
  unsigned char digest[kDigestLen];
  if (EVP_Digest(bytes, len, digest, nullptr, EVP_sha256(), nullptr) != 1) {
    return 0;
  }
  to_hex(digest, out);
  return 1;
}

int sha256_fd_hex(int fd, char (&out)[kSha256HexSize]) {
  out[0] = '\0';
  ossl::UniquePtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
  if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    // Clears any older errno, which the caller would otherwise take for a read error.
    errno = 0;
    return 0;
  }
  int whole = read_to_end(fd, [&context](const char *bytes, size_t len) {
    if (EVP_DigestUpdate(context.get(), bytes, len) != 1) {
      errno = 0;
      return 0;
    }
    return 1;
  });
  // errno is not set here: overwriting it would lose the failed read's reason.
  if (whole != 1) {
    return 0;
  }
  unsigned char digest[kDigestLen];
  if (EVP_DigestFinal_ex(context.get(), digest, nullptr) != 1) {
    errno = 0;
    return 0;
  }
  to_hex(digest, out);
  return 1;
}
