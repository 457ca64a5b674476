// SPDX-License-Identifier: Apache-2.0
// The key derivation against OpenSSL's own PBKDF2 and a published vector.
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pbkdf2.h"

namespace {

std::string derive(const std::string &password, const std::string &salt, uint32_t iterations) {
  unsigned char key[libcl::kDerivedKeyLen];
  EXPECT_EQ(libcl::pbkdf2_hmac_sha256(
                reinterpret_cast<const unsigned char *>(password.data()), password.size(),
                reinterpret_cast<const unsigned char *>(salt.data()), salt.size(), iterations, key),
            1);
  return std::string(reinterpret_cast<char *>(key), sizeof(key));
}

std::string openssl_derive(const std::string &password, const std::string &salt,
                           uint32_t iterations) {
  unsigned char key[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char *>(salt.data()),
                              static_cast<int>(salt.size()), static_cast<int>(iterations),
                              EVP_sha256(), sizeof(key), key),
            1);
  return std::string(reinterpret_cast<char *>(key), sizeof(key));
}

// password_of returns a password of |len| bytes that are not all alike.
std::string password_of(size_t len) {
  std::string password(len, '\0');
  for (size_t i = 0; i < len; i++) {
    password[i] = static_cast<char>(0x20 + (i * 7) % 200);
  }
  return password;
}

TEST(Pbkdf2, AgreesWithOpenssl) {
  const std::string salt16 = "0123456789abcdef";
  // Around the 64-byte HMAC block, where a longer key is hashed first.
  for (size_t password_len : {1, 8, 63, 64, 65, 100, 256}) {
    const std::string password = password_of(password_len);
    for (uint32_t iterations : {1u, 2u, 3u, 1000u}) {
      for (const std::string &salt : {salt16, std::string()}) {
        SCOPED_TRACE(std::to_string(password_len) + " bytes, " + std::to_string(iterations) +
                     " rounds, salt of " + std::to_string(salt.size()));
        EXPECT_EQ(derive(password, salt, iterations), openssl_derive(password, salt, iterations));
      }
    }
  }
}

TEST(Pbkdf2, PublishedVector) {
  // RFC 7914, section 11: P = "passwd", S = "salt", c = 1; the first 32 bytes.
  const unsigned char expected[] = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f,
                                    0xec, 0x16, 0x91, 0xc2, 0x25, 0x44, 0xb6, 0x05,
                                    0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde, 0x04, 0x65,
                                    0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
  EXPECT_EQ(derive("passwd", "salt", 1),
            std::string(reinterpret_cast<const char *>(expected), sizeof(expected)));
}

TEST(Pbkdf2, ZeroRoundsRefused) {
  unsigned char key[libcl::kDerivedKeyLen];
  EXPECT_EQ(libcl::pbkdf2_hmac_sha256(reinterpret_cast<const unsigned char *>("pw"), 2,
                                      reinterpret_cast<const unsigned char *>("salt"), 4, 0, key),
            0);
}

}  // namespace
