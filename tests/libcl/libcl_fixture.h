// SPDX-License-Identifier: Apache-2.0
// The fixture of most libcl tests: a fresh test-profile library that writes
// with 1000 PBKDF2 rounds, initialised, and a scratch directory.
#ifndef KARNOVELT_TESTS_LIBCL_LIBCL_FIXTURE_H
#define KARNOVELT_TESTS_LIBCL_LIBCL_FIXTURE_H

#include <gtest/gtest.h>

#include "libcl_support.h"

namespace test {

inline constexpr int kTestIterations = 1000;

// Positions in the `openssl asn1parse` tree of a keyset file with one
// certificate, as file_format_test.cpp checks them.
enum Node : size_t {
  kNodeContentType = 1,
  kNodeTokenVersion = 4,
  kNodeKeyObject = 8,
  kNodeLabel = 10,
  kNodeFlags = 11,
  kNodeKeyAttributes = 12,
  kNodeKeyId = 13,
  kNodeUsage = 14,
  kNodeAccessFlags = 15,
  kNodeEnvelope = 18,
  kNodeEnvelopeVersion = 19,
  kNodeKdfOid = 24,
  kNodeSalt = 26,
  kNodeIterations = 27,
  kNodePrfOid = 29,
  kNodeKekOid = 32,
  kNodeWrapCipherOid = 34,
  kNodeWrapIv = 35,
  kNodeWrappedKey = 36,
  kNodeContentIv = 41,
  kNodeEncryptedContent = 42,
  kNodeModulusLength = 43,
  kNodeCertificateCommon = 47,
  kNodeCertificateAttributes = 48,
  kNodeCertificateId = 49,
  kNodeCertificate = 53,
};

class LibclTest : public testing::Test {
 protected:
  explicit LibclTest(const Environment &env = {{"LIBCL_TEST_ITERATIONS",
                                                std::to_string(kTestIterations)}})
      : library_(test_profile_library(), env), api(library_.api) {}

  void SetUp() override { ASSERT_EQ(api.init(), CRYPT_OK); }
  void TearDown() override { EXPECT_EQ(api.end(), CRYPT_OK); }

  // A 2048-bit key with a single self-signed certificate, as one DER certificate.
  static KeysetInput single_certificate_input() {
    KeysetInput input;
    input.key = rsa_key(2048, 0);
    input.certificates = der_certificate(make_chain(1, input.key).certs[0].get());
    return input;
  }

  std::string keyset_path() const { return dir.file("keyset.p15"); }

  Library library_;
  const Api &api;
  ScratchDir dir;
};

}  // namespace test

#endif  // KARNOVELT_TESTS_LIBCL_LIBCL_FIXTURE_H
