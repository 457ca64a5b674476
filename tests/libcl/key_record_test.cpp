// SPDX-License-Identifier: Apache-2.0
// What an RSA context accepts: key-component records and labels.
#include <string.h>

#include <functional>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "libcl_fixture.h"
#include "status.h"

namespace test {
namespace {

class KeyRecordTest : public LibclTest {
 protected:
  void SetUp() override {
    LibclTest::SetUp();
    ASSERT_EQ(api.create_context(&context, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
  }
  void TearDown() override {
    EXPECT_EQ(api.destroy_context(context), CRYPT_OK);
    LibclTest::TearDown();
  }

  int set_key(const CRYPT_PKCINFO_RSA &record, int size = sizeof(CRYPT_PKCINFO_RSA)) {
    return api.set_attribute_string(context, CRYPT_CTXINFO_KEY_COMPONENTS, &record, size);
  }
  int set_label(const std::string &label) {
    return api.set_attribute_string(context, CRYPT_CTXINFO_LABEL, label.data(),
                                    static_cast<int>(label.size()));
  }

  CRYPT_CONTEXT context = CRYPT_UNUSED;
};

void swap_slots(unsigned char *a, int32_t *a_bits, unsigned char *b, int32_t *b_bits) {
  unsigned char saved[CRYPT_MAX_PKCSIZE];
  memcpy(saved, a, sizeof(saved));
  memcpy(a, b, sizeof(saved));
  memcpy(b, saved, sizeof(saved));
  std::swap(*a_bits, *b_bits);
}

// set_value stores |value| in a slot in the record's form.
void set_value(unsigned char *slot, int32_t *bits, const BIGNUM *value) {
  memset(slot, 0, CRYPT_MAX_PKCSIZE);
  *bits = BN_num_bits(value);
  BN_bn2bin(value, slot);
}

TEST_F(KeyRecordTest, InconsistentRecordsAreRefusedAndChangeNothing) {
  using Edit = std::function<void(CRYPT_PKCINFO_RSA *)>;
  const std::pair<const char *, Edit> kCases[] = {
      {"u and e1 swapped",
       [](CRYPT_PKCINFO_RSA *r) { swap_slots(r->u, &r->uLen, r->e1, &r->e1Len); }},
      {"e1 and e2 swapped",
       [](CRYPT_PKCINFO_RSA *r) { swap_slots(r->e1, &r->e1Len, r->e2, &r->e2Len); }},
      {"p and q swapped", [](CRYPT_PKCINFO_RSA *r) { swap_slots(r->p, &r->pLen, r->q, &r->qLen); }},
      {"n with p*q + 2", [](CRYPT_PKCINFO_RSA *r) { r->n[r->nLen / 8 - 1] ^= 0x02; }},
      {"d one more",
       [](CRYPT_PKCINFO_RSA *r) {
         BIGNUM *d = BN_bin2bn(r->d, (r->dLen + 7) / 8, nullptr);
         BN_add_word(d, 1);
         set_value(r->d, &r->dLen, d);
         BN_clear_free(d);
       }},
      {"e of 3",
       [](CRYPT_PKCINFO_RSA *r) {
         memset(r->e, 0, sizeof(r->e));
         r->e[0] = 3;
         r->eLen = 2;
       }},
      {"nLen in bytes", [](CRYPT_PKCINFO_RSA *r) { r->nLen /= 8; }},
      {"eLen in bytes", [](CRYPT_PKCINFO_RSA *r) { r->eLen = 3; }},
      {"pLen one bit too many", [](CRYPT_PKCINFO_RSA *r) { r->pLen += 1; }},
      {"byte after the value", [](CRYPT_PKCINFO_RSA *r) { r->e[CRYPT_MAX_PKCSIZE - 1] = 1; }},
      {"leading zero byte",
       [](CRYPT_PKCINFO_RSA *r) {
         memmove(r->q + 1, r->q, CRYPT_MAX_PKCSIZE - 1);
         r->q[0] = 0;
         r->qLen += 8;
       }},
      {"zero length", [](CRYPT_PKCINFO_RSA *r) { r->uLen = 0; }},
      {"negative length", [](CRYPT_PKCINFO_RSA *r) { r->e2Len = -1; }},
      {"length above the slot", [](CRYPT_PKCINFO_RSA *r) { r->dLen = 4097; }},
      {"marked public", [](CRYPT_PKCINFO_RSA *r) { r->isPublicKey = 1; }},
      {"1024-bit key", [](CRYPT_PKCINFO_RSA *r) { *r = rsa_record(rsa_key(1024, 0)); }},
  };
  const CRYPT_PKCINFO_RSA good = rsa_record(rsa_key(2048, 0));
  for (const auto &[name, edit] : kCases) {
    SCOPED_TRACE(name);
    CRYPT_PKCINFO_RSA record = good;
    edit(&record);
    EXPECT_EQ(set_key(record), libcl::kStatusBadData);
  }
  for (int size : {0, 4131, 4133, -1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(set_key(good, size), libcl::kStatusBadArgument);
  }
  EXPECT_EQ(api.set_attribute_string(context, CRYPT_CTXINFO_KEY_COMPONENTS, nullptr, 4132),
            libcl::kStatusBadArgument);
  // None of the refusals left a key behind: the good record is still taken, once.
  EXPECT_EQ(set_key(good), CRYPT_OK);
  EXPECT_EQ(set_key(good), libcl::kStatusState);
}

TEST_F(KeyRecordTest, KeysOf2048To4096BitsAreAccepted) {
  for (int bits : {2048, 3072, 4096}) {
    SCOPED_TRACE(bits);
    CRYPT_CONTEXT other = CRYPT_UNUSED;
    ASSERT_EQ(api.create_context(&other, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    CRYPT_PKCINFO_RSA record = rsa_record(rsa_key(bits, 0));
    EXPECT_EQ(
        api.set_attribute_string(other, CRYPT_CTXINFO_KEY_COMPONENTS, &record, sizeof(record)),
        CRYPT_OK);
    EXPECT_EQ(api.destroy_context(other), CRYPT_OK);
  }
}

TEST_F(KeyRecordTest, LabelsMustBeOneTo64BytesOfUtf8) {
  const std::pair<const char *, std::string> kRefused[] = {
      {"65 bytes", std::string(65, 'a')},
      {"overlong slash", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"five-byte form", "\xf8\x88\x80\x80\x80"},
      {"truncated sequence", "ab\xe2\x82"},
      {"lone continuation byte", "a\x80z"},
      {"Latin-1", "Schl\xfcssel"},
  };
  for (const auto &[name, label] : kRefused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(set_label(label), libcl::kStatusBadArgument);
  }
  EXPECT_EQ(api.set_attribute_string(context, CRYPT_CTXINFO_LABEL, "a", 0),
            libcl::kStatusBadArgument);

  const std::string kAccepted[] = {
      "a",       std::string(64, 'z'), "\xe2\x82\xac uro", "\xf0\x9f\x94\x91", "\xf4\x8f\xbf\xbf",
      "\xc2\x80"};
  for (const std::string &label : kAccepted) {
    SCOPED_TRACE(label);
    CRYPT_CONTEXT other = CRYPT_UNUSED;
    ASSERT_EQ(api.create_context(&other, CRYPT_UNUSED, CRYPT_ALGO_RSA), CRYPT_OK);
    EXPECT_EQ(api.set_attribute_string(other, CRYPT_CTXINFO_LABEL, label.data(),
                                       static_cast<int>(label.size())),
              CRYPT_OK);
    EXPECT_EQ(api.destroy_context(other), CRYPT_OK);
  }
  EXPECT_EQ(set_label("first"), CRYPT_OK);
  EXPECT_EQ(set_label("second"), libcl::kStatusState);
}

TEST_F(KeyRecordTest, OnlyRsaContextsAndTheirTwoAttributes) {
  CRYPT_CONTEXT other = CRYPT_UNUSED;
  for (int algorithm : {0, 1, 100, 102, -101}) {
    SCOPED_TRACE(algorithm);
    EXPECT_EQ(api.create_context(&other, CRYPT_UNUSED, algorithm), libcl::kStatusBadArgument);
    EXPECT_EQ(other, CRYPT_UNUSED);
  }
  EXPECT_EQ(api.create_context(&other, 1, CRYPT_ALGO_RSA), libcl::kStatusBadArgument);
  EXPECT_EQ(api.create_context(nullptr, CRYPT_UNUSED, CRYPT_ALGO_RSA), libcl::kStatusBadArgument);
  for (int attribute : {1012, 1014, 1015, 1017, 0}) {
    SCOPED_TRACE(attribute);
    EXPECT_EQ(api.set_attribute_string(context, attribute, "label", 5), libcl::kStatusBadArgument);
  }

  // A context without its label or its key cannot be stored.
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
  ASSERT_EQ(api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyset_path().c_str(),
                            CRYPT_KEYOPT_CREATE),
            CRYPT_OK);
  EXPECT_EQ(api.add_private_key(keyset, context, "pw"), libcl::kStatusState);
  ASSERT_EQ(set_label("label"), CRYPT_OK);
  EXPECT_EQ(api.add_private_key(keyset, context, "pw"), libcl::kStatusState);
  ASSERT_EQ(set_key(rsa_record(rsa_key(2048, 0))), CRYPT_OK);
  EXPECT_EQ(api.add_private_key(keyset, context, "pw"), CRYPT_OK);
  EXPECT_EQ(api.keyset_close(keyset), libcl::kStatusState);
}

}  // namespace
}  // namespace test
