// SPDX-License-Identifier: Apache-2.0
// read_private_key and put_component, called directly. Accepted records are
// compared byte for byte with components computed here from the key's
// provider parameters, not through the accessors the program reads.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "fixtures.h"
#include "pem/private_key.h"
#include "pem_test_support.h"
#include "run.h"

namespace {

using test::KeyEncoding;

// Checks the conversion of an RSA key file into a fixed-layout record, from a single number up to
// whole files. One test drives put_component with boundary values. The others write a file into a
// scratch directory, read it through pem_test::read_key and look at the result, the key handed out
// and the descriptor. For accepted keys, expected_record builds a second record with plain BIGNUM
// arithmetic and expect_record compares the two. This deleter lets those BIGNUMs be freed on every
// way out of a function.
struct BnDeleter {
  void operator()(BIGNUM *bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// Reads the string as an unsigned big-endian number; an empty string gives zero. The caller owns
// the result.
BnPtr bn(const std::string &magnitude) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char *>(magnitude.data()),
                         static_cast<int>(magnitude.size()), nullptr));
}

// Writes the magnitude big-endian from the slot's first byte and stores its length in bits, not
// bytes: 65537 becomes 01 00 01 with length 17. Bytes after the magnitude are left alone, so the
// record must be zeroed beforehand. A value longer than the slot fails the test and returns before
// anything is written.
void put_expected(unsigned char *slot, int32_t *len, const BIGNUM *value) {
  ASSERT_LE(BN_num_bytes(value), CRYPT_MAX_PKCSIZE);
  BN_bn2bin(value, slot);
  *len = BN_num_bits(value);
}

// expected_record builds the record for |key| from n, e, d, p and q, with
// the three CRT values computed from them.
std::unique_ptr<CRYPT_PKCINFO_RSA> expected_record(EVP_PKEY *key) {
  test::RsaComponents components = test::rsa_components(key);
  BnPtr n = bn(components.n);
  BnPtr e = bn(components.e);
  BnPtr d = bn(components.d);
  BnPtr p = bn(components.p);
  BnPtr q = bn(components.q);
  BN_CTX *ctx = BN_CTX_new();
  // u is the inverse of q modulo p, not of p modulo q; swapping the two arguments would give a
  // different value and fail the comparison.
  BnPtr u(BN_mod_inverse(nullptr, q.get(), p.get(), ctx));
  BnPtr p1(BN_dup(p.get()));
  BnPtr q1(BN_dup(q.get()));
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  BnPtr e1(BN_new());
  BnPtr e2(BN_new());
  // The CRT exponents are d reduced modulo p - 1 and modulo q - 1, which is why one was subtracted
  // from the copies and not from p and q themselves, still needed below.
  BN_mod(e1.get(), d.get(), p1.get(), ctx);
  BN_mod(e2.get(), d.get(), q1.get(), ctx);
  BnPtr pq(BN_new());
  BN_mul(pq.get(), p.get(), q.get(), ctx);
  // With a third prime, p times q would be smaller than n and the record could not describe the
  // key, so the expected values hold for two primes alone.
  EXPECT_EQ(BN_cmp(pq.get(), n.get()), 0) << "a two-prime key";
  BN_CTX_free(ctx);

  auto record = std::make_unique<CRYPT_PKCINFO_RSA>();
  // The comparison covers the whole struct, so the unused tails of the slots, isPublicKey and any
  // gaps between fields must be zero here too.
  memset(record.get(), 0, sizeof(*record));
  put_expected(record->n, &record->nLen, n.get());
  put_expected(record->e, &record->eLen, e.get());
  put_expected(record->d, &record->dLen, d.get());
  put_expected(record->p, &record->pLen, p.get());
  put_expected(record->q, &record->qLen, q.get());
  put_expected(record->u, &record->uLen, u.get());
  put_expected(record->e1, &record->e1Len, e1.get());
  put_expected(record->e2, &record->e2Len, e2.get());
  return record;
}

// Compares raw bytes, so stale data behind a short value counts as a difference even when all the
// lengths agree. It stops at the first mismatch and reports its offset without printing key bytes.
void expect_record(const CRYPT_PKCINFO_RSA &actual, EVP_PKEY *key) {
  std::unique_ptr<CRYPT_PKCINFO_RSA> expected = expected_record(key);
  const auto *a = reinterpret_cast<const unsigned char *>(&actual);
  const auto *b = reinterpret_cast<const unsigned char *>(expected.get());
  for (size_t i = 0; i < sizeof(CRYPT_PKCINFO_RSA); i++) {
    if (a[i] != b[i]) {
      ADD_FAILURE() << "record differs first at byte " << i;
      return;
    }
  }
}

// A value of |bits| bits, all of them set; 0 gives zero.
BnPtr all_ones(int bits) {
  BnPtr value(BN_new());
  BN_zero(value.get());
  if (bits > 0) {
    // Sets the bit just above the wanted width and subtracts one: for 3 bits, 8 - 1 = 7, binary
    // 111.
    BN_set_bit(value.get(), bits);
    BN_sub_word(value.get(), 1);
  }
  return value;
}

// A 2048-bit key of three primes, made afresh: such keys are quick to make.
test::PkeyPtr three_prime_key() {
  EVP_PKEY *key = nullptr;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // The conditions run in order and stop at the first failure, so the key size and the number of
  // primes are set after the init and before the key is generated. A failure marks the test as
  // failed but still returns, possibly with a null key.
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 3) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    ADD_FAILURE() << "cannot make a three-prime key";
  }
  EVP_PKEY_CTX_free(ctx);
  return test::PkeyPtr(key);
}

// Walks put_component through missing, negative, zero, smallest, largest and too large values.
// Zero is the odd one: it is refused like the others, yet its length is set to 0 instead of being
// left at -7.
TEST(PutComponent, Values) {
  struct {
    const char *name;
    BnPtr value;  // null: no value at all
    int result;
    int32_t bit_length;     // expected afterwards; -7 is the untouched prefill
    std::string magnitude;  // expected from the slot's first byte
  } cases[] = {
      {"absent", nullptr, 0, -7, ""},
      {"negative", nullptr, 0, -7, ""},
      {"zero sets its length but is refused", all_ones(0), 0, 0, ""},
      {"one", all_ones(1), 1, 1, "\x01"},
      {"no leading zero byte", nullptr, 1, 9, std::string("\x01\x00", 2)},
      {"65537", nullptr, 1, 17, std::string("\x01\x00\x01", 3)},
      {"4096 bits", all_ones(4096), 1, 4096, std::string(512, '\xff')},
      {"4097 bits", all_ones(4097), 0, -7, ""},
  };
  // These values are not runs of set bits, so they are filled in after the table. The indexes 1, 4
  // and 5 follow the order of the rows: inserting a row above them means changing the indexes too.
  cases[1].value.reset(BN_new());
  BN_set_word(cases[1].value.get(), 5);
  BN_set_negative(cases[1].value.get(), 1);
  cases[4].value.reset(BN_new());
  // 0x100 needs 9 bits and therefore two bytes, 01 00. A byte count rounded down from the bit
  // length would lose one of them.
  BN_set_word(cases[4].value.get(), 0x100);
  cases[5].value.reset(BN_new());
  BN_set_word(cases[5].value.get(), 65537);

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The slot with a guard area behind it, all prefilled.
    unsigned char slot[CRYPT_MAX_PKCSIZE + 16];
    memset(slot, 0xAA, sizeof(slot));
    int32_t bit_length = -7;
    EXPECT_EQ(put_component(slot, &bit_length, c.value.get()), c.result);
    EXPECT_EQ(bit_length, c.bit_length);
    // The length of the expected string decides how many bytes are compared, so for refused
    // values, whose string is empty, this holds trivially and the check below does the work.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(slot), c.magnitude.size()), c.magnitude);
    if (c.result == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(slot), sizeof(slot)),
                std::string(sizeof(slot), '\xAA'))
          << "a refused value writes no byte";
    }
    // This runs for accepted values as well: the 4096-bit case fills all 512 bytes of the slot, so
    // one byte too many would land in the guard.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(slot) + CRYPT_MAX_PKCSIZE, 16),
              std::string(16, '\xAA'))
        << "nothing is written past the slot";
  }
}

class PrivateKey : public ::testing::Test {
 protected:
  test::ScratchDir dir;

  std::string key_file(const std::string &name, const std::string &content, mode_t mode = 0600) {
    std::string path = dir.file(name);
    test::write_file(path, content, mode);
    return path;
  }
};

// Runs complete key files in several encodings through the reader. Acceptance and decoding are
// separate columns because a key can decode and still be refused: an EC key gives result 0 with a
// non-null key, while a wrong passphrase gives result 0 and no key.
TEST_F(PrivateKey, KeyFiles) {
  EVP_PKEY *rsa2048 = test::rsa_key(2048);
  EVP_PKEY *rsa4096 = test::rsa_key(4096);
  const std::string kPass = "pass phrase";
  test::X509Ptr cert = test::make_certificate({"only a certificate", rsa2048, nullptr, nullptr,
                                               time(nullptr) - 60, time(nullptr) + 60, false});
  std::string pkcs8 = test::pem_key(rsa2048, KeyEncoding::pkcs8);
  test::PkeyPtr three_primes = three_prime_key();
  std::string damaged = pkcs8;
  // An asterisk is not a base64 character, so the block keeps its BEGIN and END lines but its body
  // no longer decodes.
  damaged[damaged.size() / 2] = '*';

  struct {
    const char *name;
    std::string content;
    const char *passphrase;
    bool accepted;
    bool decoded;   // the decoder returned a key, handed out even when refused
    EVP_PKEY *key;  // the key the record must hold, when accepted
  } cases[] = {
      {"PKCS#1", test::pem_key(rsa2048, KeyEncoding::pkcs1), nullptr, true, true, rsa2048},
      {"PKCS#8", pkcs8, nullptr, true, true, rsa2048},
      {"encrypted PKCS#1, right passphrase",
       test::pem_key(rsa2048, KeyEncoding::pkcs1_encrypted, kPass), kPass.c_str(), true, true,
       rsa2048},
      {"encrypted PKCS#8, right passphrase",
       test::pem_key(rsa2048, KeyEncoding::pkcs8_encrypted, kPass), kPass.c_str(), true, true,
       rsa2048},
      {"plain key, passphrase given and not asked for", pkcs8, kPass.c_str(), true, true, rsa2048},
      {"4096 bits", test::pem_key(rsa4096, KeyEncoding::pkcs8), nullptr, true, true, rsa4096},
      {"encrypted PKCS#1, no passphrase",
       test::pem_key(rsa2048, KeyEncoding::pkcs1_encrypted, kPass), nullptr, false, false, nullptr},
      {"encrypted PKCS#8, no passphrase",
       test::pem_key(rsa2048, KeyEncoding::pkcs8_encrypted, kPass), nullptr, false, false, nullptr},
      {"encrypted PKCS#1, wrong passphrase",
       test::pem_key(rsa2048, KeyEncoding::pkcs1_encrypted, kPass), "pass phrasE", false, false,
       nullptr},
      {"encrypted PKCS#8, wrong passphrase",
       test::pem_key(rsa2048, KeyEncoding::pkcs8_encrypted, kPass), "pass phrasE", false, false,
       nullptr},
      {"2047 bits", test::pem_key(test::rsa_key(2047), KeyEncoding::pkcs8), nullptr, false, true,
       nullptr},
      {"4097 bits: modulus too long for its slot",
       test::pem_key(test::rsa_key_exact(4097), KeyEncoding::pkcs8), nullptr, false, true, nullptr},
      {"three primes", test::pem_key(three_primes.get(), KeyEncoding::pkcs8), nullptr, false, true,
       nullptr},
      {"EC", test::pem_key(test::ec_key(), KeyEncoding::pkcs8), nullptr, false, true, nullptr},
      {"RSA-PSS", test::pem_key(test::rsa_pss_key(), KeyEncoding::pkcs8), nullptr, false, true,
       nullptr},
      {"public key only", test::pem_key(rsa2048, KeyEncoding::public_only), nullptr, false, false,
       nullptr},
      {"certificate only", test::pem_certificate(cert.get()), nullptr, false, false, nullptr},
      {"empty", "", nullptr, false, false, nullptr},
      {"text without a key", "no key in here\n", nullptr, false, false, nullptr},
      {"damaged key block", damaged, nullptr, false, false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pem_test::KeyRead read = pem_test::read_key(key_file("key.pem", c.content), c.passphrase);
    EXPECT_EQ(read.result, c.accepted ? 1 : 0);
    EXPECT_EQ(read.key != nullptr, c.decoded);
    // Whether accepted or refused over its content, none of these files may come back with its
    // descriptor open; FileStatus covers the refusals that do hand it back.
    EXPECT_FALSE(read.handed_back_open);
    if (c.accepted) {
      // The record is compared for accepted keys alone; nothing is asserted about its bytes after
      // a refusal.
      expect_record(*read.record, c.key);
    }
  }
}

// Pins the layout with literal numbers, so a mistake shared by the reader and expected_record
// would still show up here.
TEST_F(PrivateKey, RecordOfA2048BitKey) {
  EVP_PKEY *key = test::rsa_key(2048);
  pem_test::KeyRead read =
      pem_test::read_key(key_file("key.pem", test::pem_key(key, KeyEncoding::pkcs1)), nullptr);
  ASSERT_EQ(read.result, 1);
  const CRYPT_PKCINFO_RSA &record = *read.record;
  EXPECT_EQ(record.isPublicKey, 0);
  EXPECT_EQ(record.nLen, 2048);
  // A 2048-bit modulus fills exactly 256 bytes with its top bit set, so the first byte is at least
  // 0x80. Had the value been right-aligned in the 512-byte slot, this byte would be zero.
  EXPECT_GE(record.n[0], 0x80) << "n begins at the slot's first byte";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(record.n) + 256, 256),
            std::string(256, '\0'));
  EXPECT_EQ(record.eLen, 17);
  // The exponent takes three bytes at the front, and the rest of its slot must have been cleared
  // of the 0xAA prefill.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(record.e), CRYPT_MAX_PKCSIZE),
            std::string("\x01\x00\x01", 3) + std::string(CRYPT_MAX_PKCSIZE - 3, '\0'));
  for (int32_t len : {record.pLen, record.qLen}) {
    EXPECT_EQ(len, 1024);
  }
}

// Covers what is decided from the file itself, before its content matters. A missing path has no
// descriptor to return, whereas a directory or an oversized file has been opened by then and comes
// back with its descriptor still open.
TEST_F(PrivateKey, FileStatus) {
  EVP_PKEY *key = test::rsa_key(2048);
  std::string pem = test::pem_key(key, KeyEncoding::pkcs8);
  std::string good = key_file("good.pem", pem);
  ASSERT_EQ(symlink(good.c_str(), dir.file("link.pem").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.file("directory").c_str(), dir.file("link-to-directory").c_str()), 0);

  // The last two rows sit on either side of the size limit. The filler is the target size minus
  // the PEM text, so the files hold exactly 16,777,216 and 16,777,217 bytes; the key comes first
  // and is intact in both, leaving size as the sole difference.
  struct {
    const char *name;
    std::string path;
    bool accepted;
    bool handed_back_open;
  } cases[] = {
      {"missing", dir.file("missing.pem"), false, false},
      {"directory", dir.file("directory"), false, true},
      {"link to a directory", dir.file("link-to-directory"), false, true},
      {"link to a key", dir.file("link.pem"), true, false},
      {"readable by group and others", key_file("open.pem", pem, 0644), true, false},
      {"exactly 16,777,216 bytes",
       key_file("max.pem", pem + pem_test::padding(16777216 - pem.size())), true, false},
      {"16,777,217 bytes", key_file("over.pem", pem + pem_test::padding(16777217 - pem.size())),
       false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pem_test::KeyRead read = pem_test::read_key(c.path, nullptr);
    EXPECT_EQ(read.result, c.accepted ? 1 : 0);
    EXPECT_EQ(read.handed_back_open, c.handed_back_open);
    if (c.accepted) {
      expect_record(*read.record, key);
    } else {
      EXPECT_EQ(read.key, nullptr) << "refused before anything is decoded";
    }
  }
}

}  // namespace
