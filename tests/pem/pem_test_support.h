// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the pem tests: input files of exact sizes, and the
// phases' entry points called with freshly owned outputs.
#ifndef KARNOVELT_TESTS_PEM_PEM_TEST_SUPPORT_H
#define KARNOVELT_TESTS_PEM_PEM_TEST_SUPPORT_H

#include <stddef.h>

#include <memory>
#include <string>

#include "fixtures.h"
#include "karnovelt.h"

namespace pem_test {

// padding returns |len| bytes of text lines that hold no PEM marker; a PEM
// reader skips them before a BEGIN line and never reaches them after an END
// line.
std::string padding(size_t len);

// KeyRead is the outcome of one read_private_key call.
struct KeyRead {
  int result = -1;
  test::PkeyPtr key;
  bool handed_back_open = false;  // the descriptor came back unclosed (and was closed here)
  std::unique_ptr<CRYPT_PKCINFO_RSA> record;
};

// read_key runs read_private_key on |path| with |passphrase| (null: no
// --input-password-file) over a record filled with 0xAA beforehand.
KeyRead read_key(const std::string &path, const char *passphrase);

// ChainRead is the outcome of one read_certificate_chain call; |der| is
// empty when the blob stayed null.
struct ChainRead {
  int result = -1;
  bool blob_null = true;
  std::string der;
};

ChainRead read_chain(const std::string &path, EVP_PKEY *key);

}  // namespace pem_test

#endif  // KARNOVELT_TESTS_PEM_PEM_TEST_SUPPORT_H
