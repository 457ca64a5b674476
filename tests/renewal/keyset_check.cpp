// SPDX-License-Identifier: Apache-2.0
// keyset_check KEYSET LIBRARY LABEL PASSWORD_FILE PRIVKEY_PEM FULLCHAIN_PEM
//
// Exits 0 when the keyset opens with the library and the password and yields
// the key under the label, when its stored key is exactly the PEM key (as
// `openssl cms -decrypt` recovers it), and when its certificates are those of
// the PEM chain, in order. Otherwise prints what differs and exits 1.
#include <stdio.h>

#include <exception>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "keyset_reader.h"
#include "libcl_support.h"
#include "run.h"

namespace {

std::vector<std::string> chain_der(const std::string &path) {
  std::vector<std::string> out;
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::runtime_error("cannot open " + path);
  }
  while (X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    out.push_back(test::der_certificate(cert));
    X509_free(cert);
  }
  fclose(file);
  return out;
}

test::PkeyPtr pem_key(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::runtime_error("cannot open " + path);
  }
  test::PkeyPtr key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  fclose(file);
  if (key == nullptr) {
    throw std::runtime_error("cannot read the key in " + path);
  }
  return key;
}

int check(const std::vector<std::string> &args) {
  const std::string &keyset = args[0], &library = args[1], &label = args[2];
  std::string password = test::read_file(args[3]);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  int failures = 0;
  {
    test::Library toolkit(library);
    if (toolkit.api.init() != CRYPT_OK) {
      throw std::runtime_error("cryptInit failed");
    }
    int status = test::read_test_keyset(toolkit.api, keyset, label, password);
    toolkit.api.end();
    if (status != CRYPT_OK) {
      fprintf(stderr, "the library cannot read the key '%s' back: status %d\n", label.c_str(),
              status);
      failures++;
    }
  }
  std::string bytes = test::read_file(keyset);
  test::ScratchDir scratch;
  if (test::decrypt_stored_key(bytes, password, scratch.path()) !=
      test::rsa_components(pem_key(args[4]).get()).in_keyset_order()) {
    fprintf(stderr, "the stored key is not the key of %s\n", args[4].c_str());
    failures++;
  }
  std::vector<std::string> expected = chain_der(args[5]);
  if (expected.empty() || test::stored_certificates(bytes) != expected) {
    fprintf(stderr, "the stored certificates are not those of %s\n", args[5].c_str());
    failures++;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: keyset_check KEYSET LIBRARY LABEL PASSWORD_FILE PRIVKEY FULLCHAIN\n");
    return 2;
  }
  try {
    return check(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception &e) {
    fprintf(stderr, "keyset_check: %s\n", e.what());
    return 1;
  }
}
