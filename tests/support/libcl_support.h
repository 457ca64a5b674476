// SPDX-License-Identifier: Apache-2.0
// Helpers for the tests that load libcl themselves: the paths of libcl and
// its test variants, loading a private copy of one,
// key records made from OpenSSL keys, the converter's call sequence, and the
// tree of a DER file as `openssl asn1parse` prints it.
#ifndef KARNOVELT_TESTS_SUPPORT_LIBCL_SUPPORT_H
#define KARNOVELT_TESTS_SUPPORT_LIBCL_SUPPORT_H

#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "cryptlib_interface.h"
#include "fixtures.h"
#include "keyset_reader.h"
#include "run.h"

namespace test {

// The tests' own list of the 13 entry points, as X(exported name, member),
// written apart from the interface header's so that it checks what libcl
// exports rather than repeating it.
#define TEST_ENTRY_POINTS(X)                       \
  X(cryptInit, init)                               \
  X(cryptEnd, end)                                 \
  X(cryptGetAttribute, get_attribute)              \
  X(cryptCreateContext, create_context)            \
  X(cryptSetAttributeString, set_attribute_string) \
  X(cryptImportCert, import_cert)                  \
  X(cryptKeysetOpen, keyset_open)                  \
  X(cryptAddPrivateKey, add_private_key)           \
  X(cryptAddPublicKey, add_public_key)             \
  X(cryptKeysetClose, keyset_close)                \
  X(cryptDestroyContext, destroy_context)          \
  X(cryptDestroyCert, destroy_cert)                \
  X(cryptGetPrivateKey, get_private_key)

// The 13 entry points of one loaded library; a missing one is null.
struct Api {
// A member's name cannot be put in parentheses.
#define TEST_API_MEMBER(name, member) \
  decltype(&(name)) member;  // NOLINT(bugprone-macro-parentheses)
  TEST_ENTRY_POINTS(TEST_API_MEMBER)
#undef TEST_API_MEMBER
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Library loads a private copy of the library at |path|, so that it starts
// with fresh state, with exactly the LIBCL_TEST_* variables of |env| set
// while it loads.
class Library {
 public:
  explicit Library(const std::string &path, const Environment &env = {});
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  Api api = {};

 private:
  ScratchDir dir_;
  void *handle_ = nullptr;
};

std::string default_library();       // libcl.so
std::string test_profile_library();  // libcl-test-profile.so
std::string missing_get_private_key_library();
std::string missing_init_library();

// rsa_record exports |key| into a key-component record as the converter does.
CRYPT_PKCINFO_RSA rsa_record(EVP_PKEY *key);

// der_bundle encodes the certificates of |chain| as a PKCS#7 bundle.
std::string der_bundle(const Chain &chain);

struct KeysetInput {
  EVP_PKEY *key = nullptr;
  std::string certificates;  // one DER certificate or a DER bundle
  std::string label = "Test key";
  std::string password = "correct horse";
};

// store_test_keyset makes the calls that the converter makes to create a
// keyset at |path| from |input|, releases every object (closing once more a
// keyset whose close failed), and returns the first failure or 0.
int store_test_keyset(const Api &api, const std::string &path, const KeysetInput &input);

// read_test_keyset reopens |path| read-only and reads the key under |label| with
// |password|, releases everything, and returns the first failure or 0.
int read_test_keyset(const Api &api, const std::string &path, const std::string &label,
                     const std::string &password);

// One element of a DER file as `openssl asn1parse -i` lists it.
struct Asn1Node {
  long offset = 0;
  int depth = 0;
  long header_len = 0;
  long len = 0;
  bool constructed = false;
  std::string tag;    // "SEQUENCE", "cont [ 0 ]", ...
  std::string value;  // what follows the tag, e.g. ":Test key"
};

// asn1parse runs `openssl asn1parse` on |path|; it fails the test if the
// tool refuses the file.
std::vector<Asn1Node> asn1parse(const std::string &path);

// asn1_contents returns the contents of |node| in |der|; asn1_element the
// whole element, header included.
std::string asn1_contents(const std::string &der, const Asn1Node &node);
std::string asn1_element(const std::string &der, const Asn1Node &node);

// splice replaces |old_len| bytes at |offset| of |der| with |bytes| and
// rewrites the length of every element of |tree| that encloses them.
std::string splice(const std::string &der, const std::vector<Asn1Node> &tree, long offset,
                   long old_len, const std::string &bytes);

}  // namespace test

#endif  // KARNOVELT_TESTS_SUPPORT_LIBCL_SUPPORT_H
