// SPDX-License-Identifier: Apache-2.0
// Damaged and hostile keyset files are refused on reopen or on read-back,
// by the check that should catch each, and without a crash.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "libcl_fixture.h"
#include "status.h"

namespace test {
namespace {

using Tree = std::vector<Asn1Node>;
using Damage = std::function<std::string(const std::string &file, const Tree &tree)>;

// flip changes one bit of the byte |at| bytes into element |node|; a
// negative |at| counts from the element's end.
Damage flip(size_t node, long at) {
  return [=](const std::string &file, const Tree &tree) {
    const Asn1Node &n = tree[node];
    long end = n.offset + n.header_len + n.len;
    std::string out = file;
    out[static_cast<size_t>(at >= 0 ? n.offset + at : end + at)] ^= 0x01;
    return out;
  };
}

// bytes returns all of |literal| but its terminator, its NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// replace_contents puts |bytes| in place of the contents of element |node|.
Damage replace_contents(size_t node, const std::string &bytes) {
  return [=](const std::string &file, const Tree &tree) {
    const Asn1Node &n = tree[node];
    return splice(file, tree, n.offset + n.header_len, n.len, bytes);
  };
}

// remove_element takes element |node| out of its parent.
Damage remove_element(size_t node) {
  return [=](const std::string &file, const Tree &tree) {
    const Asn1Node &n = tree[node];
    return splice(file, tree, n.offset, n.header_len + n.len, "");
  };
}

// append_to appends |bytes| to the contents of element |node|.
Damage append_to(size_t node, const std::string &bytes) {
  return [=](const std::string &file, const Tree &tree) {
    const Asn1Node &n = tree[node];
    return splice(file, tree, n.offset + n.header_len + n.len, 0, bytes);
  };
}

struct Case {
  const char *name;
  Damage damage;
  int expected;  // what reopening and reading back returns
};

using DamagedFileTest = LibclTest;

TEST_F(DamagedFileTest, EachDamageIsRefusedByItsCheck) {
  using libcl::kStatusBadData;
  using libcl::kStatusIo;
  using libcl::kStatusNotFound;
  using libcl::kStatusWrongKey;
  const Case kCases[] = {
      // Size and framing.
      {"empty", [](const std::string &, const Tree &) { return std::string(); }, kStatusIo},
      {"one byte short",
       [](const std::string &f, const Tree &) { return f.substr(0, f.size() - 1); },
       kStatusBadData},
      {"half", [](const std::string &f, const Tree &) { return f.substr(0, f.size() / 2); },
       kStatusBadData},
      {"trailing zero byte", [](const std::string &f, const Tree &) { return f + '\0'; },
       kStatusBadData},
      {"two files back to back", [](const std::string &f, const Tree &) { return f + f; },
       kStatusBadData},
      {"indefinite outer length",
       [](const std::string &f, const Tree &t) {
         return "\x30\x80" + f.substr(static_cast<size_t>(t[0].header_len)) + std::string(2, '\0');
       },
       kStatusBadData},
      {"label length in long form",
       [](const std::string &f, const Tree &t) {
         const Asn1Node &n = t[kNodeLabel];
         return splice(f, t, n.offset, n.header_len, std::string("\x0c\x81\x08", 3));
       },
       kStatusBadData},
      {"modulus length with a needless zero",
       replace_contents(kNodeModulusLength, std::string("\x00\x08\x00", 3)), kStatusBadData},
      // One bit flipped in each region.
      {"outer tag", flip(0, 0), kStatusBadData},
      {"content type", flip(kNodeContentType, -1), kStatusBadData},
      {"token version", flip(kNodeTokenVersion, -1), kStatusBadData},
      {"private keys tag", flip(6, 0), kStatusBadData},
      {"label", flip(kNodeLabel, -1), kStatusNotFound},
      {"label made invalid UTF-8", replace_contents(kNodeLabel, "Test ke\xff"), kStatusBadData},
      {"private flag", flip(kNodeFlags, -1), kStatusBadData},
      {"key iD", flip(kNodeKeyId, -1), kStatusBadData},
      {"usage", flip(kNodeUsage, -1), kStatusBadData},
      {"access flags", flip(kNodeAccessFlags, -1), kStatusBadData},
      {"envelope tag", flip(kNodeEnvelope, 0), kStatusBadData},
      {"envelope version", flip(kNodeEnvelopeVersion, -1), kStatusBadData},
      {"PBKDF2 identifier", flip(kNodeKdfOid, -1), kStatusBadData},
      {"salt", flip(kNodeSalt, -1), kStatusWrongKey},
      {"iteration count", flip(kNodeIterations, -1), kStatusWrongKey},
      {"PRF identifier", flip(kNodePrfOid, -1), kStatusBadData},
      {"key-wrap identifier", flip(kNodeKekOid, -1), kStatusBadData},
      {"key-wrap cipher", flip(kNodeWrapCipherOid, -1), kStatusBadData},
      {"key-wrap IV, first byte", flip(kNodeWrapIv, 2), kStatusWrongKey},
      // Only the content key changes, so the content does not decrypt.
      {"key-wrap IV, last byte", flip(kNodeWrapIv, -1), kStatusBadData},
      {"wrapped key, first byte", flip(kNodeWrappedKey, 2), kStatusWrongKey},
      {"wrapped key, last byte", flip(kNodeWrappedKey, -1), kStatusWrongKey},
      {"content IV", flip(kNodeContentIv, 2), kStatusBadData},
      {"encrypted content, first byte", flip(kNodeEncryptedContent, 4), kStatusBadData},
      {"encrypted content, middle", flip(kNodeEncryptedContent, 600), kStatusBadData},
      {"encrypted content, last byte", flip(kNodeEncryptedContent, -1), kStatusBadData},
      {"modulus length", flip(kNodeModulusLength, -1), kStatusBadData},
      {"certificate attributes", flip(kNodeCertificateCommon, 0), kStatusBadData},
      {"certificate iD", flip(kNodeCertificateId, -1), kStatusBadData},
      {"certificate tag", flip(kNodeCertificate, 0), kStatusBadData},
      {"certificate public key",
       [](const std::string &f, const Tree &t) {
         for (size_t i = kNodeCertificate; i < t.size(); i++) {
           if (t[i].tag == "BIT STRING") {
             return flip(i, -10)(f, t);
           }
         }
         ADD_FAILURE() << "no public key in the certificate";
         return f;
       },
       kStatusBadData},
      // Fields missing, added or repeated.
      {"usage missing", remove_element(kNodeUsage), kStatusBadData},
      {"envelope missing", remove_element(kNodeEnvelope), kStatusBadData},
      {"certificates missing", remove_element(44), kStatusBadData},
      {"key reference added", append_to(kNodeKeyAttributes, std::string("\x02\x01\x01", 3)),
       kStatusBadData},
      {"authority on the leaf", append_to(kNodeCertificateAttributes, "\x01\x01\xff"),
       kStatusBadData},
      {"second key object",
       [](const std::string &f, const Tree &t) {
         return append_to(7, asn1_element(f, t[kNodeKeyObject]))(f, t);
       },
       kStatusBadData},
      {"key management info added",
       [](const std::string &f, const Tree &t) {
         return splice(f, t, t[5].offset, 0, std::string("\xa0\x00", 2));
       },
       kStatusBadData},
      // Iteration counts that must not be derived.
      {"10000001 rounds", replace_contents(kNodeIterations, bytes("\x00\x98\x96\x81")),
       kStatusBadData},
      {"2^32 - 1 rounds", replace_contents(kNodeIterations, bytes("\x00\xff\xff\xff\xff")),
       kStatusBadData},
      {"2^71 rounds",
       replace_contents(kNodeIterations, bytes("\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00")),
       kStatusBadData},
      {"zero rounds", replace_contents(kNodeIterations, std::string(1, '\0')), kStatusBadData},
      {"negative rounds", replace_contents(kNodeIterations, "\xff"), kStatusBadData},
  };
  KeysetInput input = single_certificate_input();
  ASSERT_EQ(store_test_keyset(api, keyset_path(), input), CRYPT_OK);
  const std::string file = read_file(keyset_path());
  const Tree tree = asn1parse(keyset_path());
  ASSERT_GT(tree.size(), static_cast<size_t>(kNodeCertificate));
  ASSERT_EQ(tree[44].tag, "cont [ 4 ]");

  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string damaged = c.damage(file, tree);
    ASSERT_NE(damaged, file);
    std::string path = dir.file("damaged.p15");
    write_file(path, damaged);
    EXPECT_EQ(read_test_keyset(api, path, input.label, input.password), c.expected);
  }
  EXPECT_EQ(read_test_keyset(api, keyset_path(), input.label, input.password), CRYPT_OK);
}

TEST_F(DamagedFileTest, ProtectedKeyMovedFromAnotherKeysetIsRefused) {
  // Both keysets share the password and the label, so the moved key decrypts
  // and decodes; only its iD tells that it is not the key the file names.
  KeysetInput input = single_certificate_input();
  KeysetInput other = input;
  other.key = rsa_key(2048, 1);
  other.certificates = der_certificate(make_chain(1, other.key).certs[0].get());
  const std::string other_path = dir.file("other.p15");
  ASSERT_EQ(store_test_keyset(api, keyset_path(), input), CRYPT_OK);
  ASSERT_EQ(store_test_keyset(api, other_path, other), CRYPT_OK);
  const std::string file = read_file(keyset_path());
  const Tree tree = asn1parse(keyset_path());
  const std::string other_envelope =
      asn1_element(read_file(other_path), asn1parse(other_path)[kNodeEnvelope]);
  ASSERT_EQ(tree[kNodeEnvelope].tag, asn1parse(other_path)[kNodeEnvelope].tag);

  const Asn1Node &envelope = tree[kNodeEnvelope];
  const std::string moved =
      splice(file, tree, envelope.offset, envelope.header_len + envelope.len, other_envelope);
  ASSERT_NE(moved, file);
  const std::string path = dir.file("moved.p15");
  write_file(path, moved);
  EXPECT_EQ(read_test_keyset(api, path, input.label, input.password), libcl::kStatusBadData);
  EXPECT_EQ(read_test_keyset(api, other_path, other.label, other.password), CRYPT_OK);
}

TEST_F(DamagedFileTest, DamagedFilesAreRefusedAtReopen) {
  // Refused at the open itself, so that no handle is issued for them.
  KeysetInput input = single_certificate_input();
  ASSERT_EQ(store_test_keyset(api, keyset_path(), input), CRYPT_OK);
  std::string file = read_file(keyset_path());
  write_file(dir.file("short.p15"), file.substr(0, file.size() - 1));
  mkdir(dir.file("directory.p15").c_str(), 0700);
  for (const char *name : {"short.p15", "directory.p15", "absent.p15"}) {
    SCOPED_TRACE(name);
    CRYPT_KEYSET keyset = CRYPT_UNUSED;
    EXPECT_NE(api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, dir.file(name).c_str(),
                              CRYPT_KEYOPT_READONLY),
              CRYPT_OK);
    EXPECT_EQ(keyset, CRYPT_UNUSED);
  }
}

// status_within runs |call| in a child process and returns its status, or
// fails the test when the call has not returned within a few seconds, so that
// a hang fails rather than blocks the suite. The child is stopped by its id.
int status_within(const std::function<int()> &call) {
  pid_t child = fork();
  if (child == 0) {
    _exit(static_cast<unsigned char>(call()));
  }
  for (int waited_ms = 0; waited_ms < 5000; waited_ms += 10) {
    int wait_status = 0;
    if (waitpid(child, &wait_status, WNOHANG) == child) {
      return WIFEXITED(wait_status) ? static_cast<signed char>(WEXITSTATUS(wait_status)) : 99;
    }
    struct timespec pause = {0, 10L * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ADD_FAILURE() << "the call did not return";
  return 99;
}

TEST_F(DamagedFileTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  // A FIFO without a writer would keep an ordinary open waiting for ever.
  ASSERT_EQ(mkfifo(dir.file("fifo.p15").c_str(), 0600), 0);
  for (const std::string &path : {dir.file("fifo.p15"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    int status = status_within([&] {
      CRYPT_KEYSET keyset = CRYPT_UNUSED;
      int opened = api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path.c_str(),
                                   CRYPT_KEYOPT_READONLY);
      return keyset == CRYPT_UNUSED ? opened : CRYPT_OK;
    });
    EXPECT_EQ(status, libcl::kStatusIo);
  }
}

}  // namespace
}  // namespace test
