// SPDX-License-Identifier: Apache-2.0
#include "libcl_support.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

namespace test {

namespace {

// Gives tests direct use of the library under test and of the DER files it writes. Library loads a
// private copy and fills |api|, the table of entry points through which store_test_keyset and
// read_test_keyset write and read a keyset. rsa_record and der_bundle turn OpenSSL objects into
// the forms used for import. asn1parse lists a file's elements as nodes whose offsets
// asn1_contents, asn1_element and splice apply to the same bytes. The variables named here are
// cleared before each load.
const char *const kProfileVariables[] = {
    "LIBCL_TEST_VERSION",     "LIBCL_TEST_FAIL",      "LIBCL_TEST_ITERATIONS",
    "LIBCL_TEST_CREATE_PATH", "LIBCL_TEST_CREATE_AT", "LIBCL_TEST_LOG",
};

// dlsym returns null for a name that the library lacks, and that is stored without an error. A
// missing entry point therefore shows only as a null member of |api|.
template <typename F>
void resolve(void *handle, const char *name, F *out) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
}

// set_component puts |magnitude| at the start of a record's |slot| and its
// size in bits into |*bits|.
void set_component(const std::string &magnitude, unsigned char *slot, int32_t *bits) {
  // The check must come before the copy, which has no bound of its own.
  if (magnitude.size() > CRYPT_MAX_PKCSIZE) {
    throw std::runtime_error("key component too large for the record");
  }
  std::copy(magnitude.begin(), magnitude.end(), slot);
  *bits = magnitude_bits(magnitude);
}

// read_field reads the decimal number that follows |name| at |*at|, after
// any blanks, and moves |*at| past it.
bool read_field(const char **at, const char *name, long *out) {
  // Works on a copy of the position, so after a failure |*at| and |*out| are unchanged.
  const char *p = *at;
  while (*p == ' ') {
    p++;
  }
  // An empty |name| matches anywhere, which is how read_numbers reads the offset at the start of a
  // line.
  size_t name_len = strlen(name);
  if (strncmp(p, name, name_len) != 0) {
    return false;
  }
  p += name_len;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look bad.
  errno = 0;
  char *end = nullptr;
  long number = strtol(p, &end, 10);
  if (end == p || errno == ERANGE) {
    return false;
  }
  *out = number;
  *at = end;
  return true;
}

// read_numbers reads the "offset:d=depth hl=header l=length" that starts a
// line of asn1parse into |*node|; |*kind_at| is where the rest of the line
// begins, after the blanks.
bool read_numbers(const std::string &line, Asn1Node *node, size_t *kind_at) {
  const char *at = line.c_str();
  long depth = 0;
  // The fields must be read in the order in which they are printed, since each call starts where
  // the last one stopped. "4:d=1  hl=2 l=   1 prim: INTEGER" gives offset 4, depth 1, header 2 and
  // length 1, and leaves |at| before "prim:". The padding after "l=" is skipped by strtol.
  if (!read_field(&at, "", &node->offset) || !read_field(&at, ":d=", &depth) ||
      !read_field(&at, "hl=", &node->header_len) || !read_field(&at, "l=", &node->len) ||
      depth < 0 || depth > INT_MAX) {
    return false;
  }
  node->depth = static_cast<int>(depth);
  while (*at == ' ') {
    at++;
  }
  *kind_at = static_cast<size_t>(at - line.c_str());
  return true;
}

}  // namespace

Library::Library(const std::string &path, const Environment &env) {
  // Loading the same file twice gives back the library already in memory, with its global state. A
  // copy in this object's own directory is a different file, so each Library starts afresh.
  std::string copy = dir_.file("libcl-copy.so");
  write_file(copy, read_file(path), 0700);
  // Values inherited from the test's own environment would otherwise reach the library too.
  for (const char *name : kProfileVariables) {
    unsetenv(name);
  }
  // These variables belong to the whole process and are set only around dlopen, so the library can
  // count on them only while it is being loaded. Loads on several threads at once would see each
  // other's values.
  for (const auto &[name, value] : env) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Comes before the check of |handle_|, so that a failed load leaves no variables behind either.
  for (const auto &entry : env) {
    unsetenv(entry.first.c_str());
  }
  if (handle_ == nullptr) {
    throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  }
// TEST_ENTRY_POINTS applies the macro to its entries, and each use looks up one exported name and
// stores it in the matching member of |api|.
#define TEST_RESOLVE(name, member) resolve(handle_, #name, &api.member);
  TEST_ENTRY_POINTS(TEST_RESOLVE)
#undef TEST_RESOLVE
}

// The pointers in |api| lead into the unloaded code after this, so no copy of the table may be
// used once the Library is gone.
Library::~Library() { dlclose(handle_); }

std::string default_library() { return LIBCL_DEFAULT_LIBRARY; }
std::string test_profile_library() { return LIBCL_TEST_PROFILE_LIBRARY; }
std::string missing_get_private_key_library() { return LIBCL_MISSING_GET_PRIVATE_KEY_LIBRARY; }
std::string missing_init_library() { return LIBCL_MISSING_INIT_LIBRARY; }

CRYPT_PKCINFO_RSA rsa_record(EVP_PKEY *key) {
  RsaComponents components = rsa_components(key);
  CRYPT_PKCINFO_RSA record;
  // Clears the unused tail of each slot as well, since set_component writes only as many bytes as
  // the number has.
  memset(&record, 0, sizeof(record));
  set_component(components.n, record.n, &record.nLen);
  set_component(components.e, record.e, &record.eLen);
  set_component(components.d, record.d, &record.dLen);
  set_component(components.p, record.p, &record.pLen);
  set_component(components.q, record.q, &record.qLen);
  // The record has its own names for the last three: |u| is q^-1 mod p, |e1| is d mod (p-1) and
  // |e2| is d mod (q-1). Swapping any of them would give a key whose parts do not agree.
  set_component(components.qinv, record.u, &record.uLen);
  set_component(components.dp, record.e1, &record.e1Len);
  set_component(components.dq, record.e2, &record.e2Len);
  return record;
}

// The bundle is a PKCS #7 signed-data structure with no signers, used only to carry the
// certificates. Adding one takes a reference, so |chain| still owns its certificates after the
// bundle is freed.
std::string der_bundle(const Chain &chain) {
  PKCS7 *bundle = PKCS7_new();
  if (bundle == nullptr || PKCS7_set_type(bundle, NID_pkcs7_signed) != 1 ||
      PKCS7_content_new(bundle, NID_pkcs7_data) != 1) {
    throw std::runtime_error("cannot make bundle");
  }
  for (const X509Ptr &cert : chain.certs) {
    if (PKCS7_add_certificate(bundle, cert.get()) != 1) {
      throw std::runtime_error("cannot add to bundle");
    }
  }
  unsigned char *der = nullptr;
  int len = i2d_PKCS7(bundle, &der);
  PKCS7_free(bundle);
  if (len <= 0) {
    throw std::runtime_error("cannot encode bundle");
  }
  std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Runs the steps in order and skips the rest after the first failure, whose status is returned.
// Each handle starts as CRYPT_UNUSED, and the clean-up at the end releases those that have
// changed.
int store_test_keyset(const Api &api, const std::string &path, const KeysetInput &input) {
  CRYPT_CONTEXT context = CRYPT_UNUSED;
  CRYPT_CERTIFICATE certificate = CRYPT_UNUSED;
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
  // Built before any handle is open, so an exception from rsa_record leaves nothing to release.
  CRYPT_PKCINFO_RSA record = rsa_record(input.key);
  int status = api.create_context(&context, CRYPT_UNUSED, CRYPT_ALGO_RSA);
  if (status == CRYPT_OK) {
    // This label is the name by which read_test_keyset later looks up the private key.
    status = api.set_attribute_string(context, CRYPT_CTXINFO_LABEL, input.label.data(),
                                      static_cast<int>(input.label.size()));
  }
  if (status == CRYPT_OK) {
    status =
        api.set_attribute_string(context, CRYPT_CTXINFO_KEY_COMPONENTS, &record, sizeof(record));
  }
  // Stands outside the status checks so that the private numbers are wiped from the stack even
  // when a step has failed.
  OPENSSL_cleanse(&record, sizeof(record));
  if (status == CRYPT_OK) {
    status = api.import_cert(input.certificates.data(), static_cast<int>(input.certificates.size()),
                             CRYPT_UNUSED, &certificate);
  }
  if (status == CRYPT_OK) {
    status = api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(),
                             CRYPT_KEYOPT_CREATE);
  }
  if (status == CRYPT_OK) {
    status = api.add_private_key(keyset, context, input.password.c_str());
  }
  if (status == CRYPT_OK) {
    status = api.add_public_key(keyset, certificate);
  }
  if (status == CRYPT_OK) {
    // The status of this close is part of the result, so a keyset that could not be finished is
    // reported as a failure.
    status = api.keyset_close(keyset);
    if (status == CRYPT_OK) {
      keyset = CRYPT_UNUSED;
    }
  }
  // As the converter's clean-up does, a keyset whose close failed is closed
  // once more.
  if (keyset != CRYPT_UNUSED) {
    api.keyset_close(keyset);
  }
  if (certificate != CRYPT_UNUSED) {
    api.destroy_cert(certificate);
  }
  if (context != CRYPT_UNUSED) {
    api.destroy_context(context);
  }
  return status;
}

int read_test_keyset(const Api &api, const std::string &path, const std::string &label,
                     const std::string &password) {
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
  CRYPT_CONTEXT context = CRYPT_UNUSED;
  int status = api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(),
                               CRYPT_KEYOPT_READONLY);
  if (status != CRYPT_OK) {
    return status;
  }
  // A failure here does not return at once, because the keyset is open and still has to be closed.
  status = api.get_private_key(keyset, &context, CRYPT_KEYID_NAME, label.c_str(), password.c_str());
  if (status == CRYPT_OK) {
    status = api.destroy_context(context);
  }
  int close_status = api.keyset_close(keyset);
  // The earlier error wins; the close status counts only when everything before it went well.
  return status != CRYPT_OK ? status : close_status;
}

// Nodes come in the order printed, each element before those inside it, and splice relies on that.
// A failed command or an unreadable line is recorded as a test failure, but the nodes that could
// be read are still returned.
std::vector<Asn1Node> asn1parse(const std::string &path) {
  RunRequest request;
  request.program = "/usr/bin/openssl";
  request.args = {"asn1parse", "-inform", "DER", "-i", "-in", path};
  RunResult result = run(request);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::vector<Asn1Node> nodes;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    Asn1Node node;
    size_t kind_at = 0;
    if (!read_numbers(line, &node, &kind_at)) {
      ADD_FAILURE() << "unexpected asn1parse line: " << line;
      continue;
    }
    std::string rest = line.substr(kind_at);
    node.constructed = rest.compare(0, 5, "cons:") == 0;
    rest = rest.substr(5);
    rest.erase(0, rest.find_first_not_of(' '));
    // The tag ends at the first double blank or colon; single blanks belong to it, as in "OCTET
    // STRING". If only one of the two is found, min picks it, because npos is the largest value.
    // "INTEGER           :01" gives the tag "INTEGER" and the value ":01", colon included.
    size_t end = std::min(rest.find("  "), rest.find(':'));
    node.tag = rest.substr(0, end);
    if (end != std::string::npos) {
      node.value = rest.substr(end);
      node.value.erase(0, node.value.find_first_not_of(' '));
    }
    nodes.push_back(node);
  }
  return nodes;
}

std::string asn1_contents(const std::string &der, const Asn1Node &node) {
  return der.substr(static_cast<size_t>(node.offset + node.header_len),
                    static_cast<size_t>(node.len));
}

std::string asn1_element(const std::string &der, const Asn1Node &node) {
  return der.substr(static_cast<size_t>(node.offset),
                    static_cast<size_t>(node.header_len + node.len));
}

// Replaces |old_len| bytes at |offset| and corrects the length of each element around them. |tree|
// must describe |der| as it was before the change. In 30 03 02 01 05, replacing the last byte with
// 05 06 gives 30 04 02 02 05 06.
std::string splice(const std::string &der, const std::vector<Asn1Node> &tree, long offset,
                   long old_len, const std::string &bytes) {
  std::string out = der;
  out.replace(static_cast<size_t>(offset), static_cast<size_t>(old_len), bytes);
  long delta = static_cast<long>(bytes.size()) - old_len;
  // Innermost first: an enclosing element starts earlier, so rewriting its
  // header moves nothing that is still to be rewritten.
  for (auto node = tree.rbegin(); node != tree.rend(); ++node) {
    long contents_at = node->offset + node->header_len;
    // Holds only for elements whose contents span the whole replaced range. An element that is
    // itself replaced from its tag on is skipped, because its contents begin after |offset|.
    if (!(contents_at <= offset && offset + old_len <= contents_at + node->len)) {
      continue;
    }
    std::string header =
        out[static_cast<size_t>(node->offset)] + der_length(static_cast<size_t>(node->len + delta));
    out.replace(static_cast<size_t>(node->offset), static_cast<size_t>(node->header_len), header);
    // A longer header adds to what the outer elements must grow by. When contents go from 127 to
    // 128 bytes, the length changes from 7F to 81 80, so the next element out grows by 2 and not
    // 1.
    delta += static_cast<long>(header.size()) - node->header_len;
  }
  return out;
}

}  // namespace test
