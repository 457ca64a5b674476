// SPDX-License-Identifier: Apache-2.0
#include "rsa_key.h"

#include <string.h>

#include <memory>

#include <openssl/bn.h>

#include "der_reader.h"
#include "der_writer.h"
#include "status.h"

namespace libcl {

namespace {

struct Component {
  unsigned char (CRYPT_PKCINFO_RSA::*slot)[CRYPT_MAX_PKCSIZE];
  int32_t CRYPT_PKCINFO_RSA::*bits;
};

// The eight components in the order of RSAPrivateKeyObject (and PKCS#1),
// which puts the coefficient u last; the record keeps it before e1 and e2.
constexpr Component kComponents[8] = {
    {&CRYPT_PKCINFO_RSA::n, &CRYPT_PKCINFO_RSA::nLen},
    {&CRYPT_PKCINFO_RSA::e, &CRYPT_PKCINFO_RSA::eLen},
    {&CRYPT_PKCINFO_RSA::d, &CRYPT_PKCINFO_RSA::dLen},
    {&CRYPT_PKCINFO_RSA::p, &CRYPT_PKCINFO_RSA::pLen},
    {&CRYPT_PKCINFO_RSA::q, &CRYPT_PKCINFO_RSA::qLen},
    {&CRYPT_PKCINFO_RSA::e1, &CRYPT_PKCINFO_RSA::e1Len},
    {&CRYPT_PKCINFO_RSA::e2, &CRYPT_PKCINFO_RSA::e2Len},
    {&CRYPT_PKCINFO_RSA::u, &CRYPT_PKCINFO_RSA::uLen},
};

size_t byte_count(int32_t bits) { return (static_cast<size_t>(bits) + 7) / 8; }

// check_slot returns 1 when |slot| holds a value of exactly |bits| bits
// from its first byte on, followed only by zeros.
int check_slot(const unsigned char *slot, int32_t bits) {
  if (bits < 1 || bits > CRYPT_MAX_PKCSIZE * 8) {
    return 0;
  }
  size_t used = byte_count(bits);
  int top_bits = (bits - 1) % 8 + 1;
  if ((slot[0] >> (top_bits - 1)) != 1) {
    return 0;
  }
  for (size_t i = used; i < CRYPT_MAX_PKCSIZE; i++) {
    if (slot[i] != 0) {
      return 0;
    }
  }
  return 1;
}

// Bignums that are cleared and freed together.
struct Bignums {
  Bignums() = default;
  Bignums(const Bignums &) = delete;
  Bignums &operator=(const Bignums &) = delete;
  ~Bignums() {
    for (BIGNUM *value : values) {
      BN_clear_free(value);
    }
  }

  BIGNUM *values[8] = {};
};

struct BnCtxDeleter {
  void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};

enum { kN, kE, kD, kP, kQ, kE1, kE2, kU };

// relations_hold returns CRYPT_OK when the eight values form one RSA key,
// kStatusBadData when they do not, and kStatusNoMemory when a computation
// could not be made.
int relations_hold(BIGNUM *const *v, BN_CTX *ctx) {
  Bignums scratch;
  BIGNUM *product = scratch.values[0] = BN_new();
  BIGNUM *p_minus_1 = scratch.values[1] = BN_new();
  BIGNUM *q_minus_1 = scratch.values[2] = BN_new();
  BIGNUM *residue = scratch.values[3] = BN_new();
  if (product == nullptr || p_minus_1 == nullptr || q_minus_1 == nullptr || residue == nullptr) {
    return kStatusNoMemory;
  }
  // p and q above 1, so that p-1 and q-1 can serve as moduli.
  if (BN_is_one(v[kP]) || BN_is_one(v[kQ])) {
    return kStatusBadData;
  }
  if (BN_mul(product, v[kP], v[kQ], ctx) != 1) {
    return kStatusNoMemory;
  }
  if (BN_cmp(product, v[kN]) != 0) {
    return kStatusBadData;
  }
  if (BN_sub(p_minus_1, v[kP], BN_value_one()) != 1 ||
      BN_sub(q_minus_1, v[kQ], BN_value_one()) != 1) {
    return kStatusNoMemory;
  }
  // Each check computes |residue| and compares it with |expected|.
  struct Check {
    const BIGNUM *modulus;
    const BIGNUM *expected;  // null: one
    bool product;            // residue = a*b mod m; else a mod m
    const BIGNUM *a;
    const BIGNUM *b;
  };
  const Check checks[] = {
      {p_minus_1, nullptr, true, v[kD], v[kE]},   {q_minus_1, nullptr, true, v[kD], v[kE]},
      {v[kP], nullptr, true, v[kU], v[kQ]},       {p_minus_1, v[kE1], false, v[kD], nullptr},
      {q_minus_1, v[kE2], false, v[kD], nullptr},
  };
  for (const Check &check : checks) {
    int computed = check.product ? BN_mod_mul(residue, check.a, check.b, check.modulus, ctx)
                                 : BN_mod(residue, check.a, check.modulus, ctx);
    if (computed != 1) {
      return kStatusNoMemory;
    }
    bool holds =
        check.expected == nullptr ? BN_is_one(residue) == 1 : BN_cmp(residue, check.expected) == 0;
    if (!holds) {
      return kStatusBadData;
    }
  }
  return CRYPT_OK;
}

}  // namespace

int check_rsa_record(const CRYPT_PKCINFO_RSA &record) {
  if (record.isPublicKey != 0) {
    return kStatusBadData;
  }
  if (record.nLen < kMinModulusBits || record.nLen > kMaxModulusBits) {
    return kStatusBadData;
  }
  for (size_t i = 0; i < 8; i++) {
    if (check_slot(record.*kComponents[i].slot, record.*kComponents[i].bits) != 1) {
      return kStatusBadData;
    }
  }
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  if (ctx == nullptr) {
    return kStatusNoMemory;
  }
  Bignums key;
  for (size_t i = 0; i < 8; i++) {
    const unsigned char *slot = record.*kComponents[i].slot;
    int32_t bits = record.*kComponents[i].bits;
    key.values[i] = BN_bin2bn(slot, static_cast<int>(byte_count(bits)), nullptr);
    if (key.values[i] == nullptr) {
      return kStatusNoMemory;
    }
  }
  return relations_hold(key.values, ctx.get());
}

void rsa_public_key_der(const CRYPT_PKCINFO_RSA &record, Bytes *out) {
  Bytes contents;
  der_append_integer(&contents, kTagInteger, record.n, byte_count(record.nLen));
  der_append_integer(&contents, kTagInteger, record.e, byte_count(record.eLen));
  der_append_tlv(out, kTagSequence, contents);
}

void rsa_private_key_object_der(const CRYPT_PKCINFO_RSA &record, Bytes *out) {
  Bytes contents;
  for (size_t i = 0; i < 8; i++) {
    der_append_integer(&contents, static_cast<unsigned char>(kTagContextPrimitive + i),
                       record.*kComponents[i].slot, byte_count(record.*kComponents[i].bits));
  }
  der_append_tlv(out, kTagSequence, contents);
  wipe(&contents);
}

int rsa_record_from_der(const unsigned char *der, size_t der_len, CRYPT_PKCINFO_RSA *out_record) {
  OPENSSL_cleanse(out_record, sizeof(*out_record));
  DerReader whole(der, der_len);
  DerReader contents;
  if (!whole.read(kTagSequence, &contents) || !whole.empty()) {
    return 0;
  }
  for (size_t i = 0; i < 8; i++) {
    DerReader magnitude;
    if (!contents.read_integer(static_cast<unsigned char>(kTagContextPrimitive + i), &magnitude) ||
        magnitude.size() > CRYPT_MAX_PKCSIZE || magnitude.data()[0] == 0) {
      OPENSSL_cleanse(out_record, sizeof(*out_record));
      return 0;
    }
    memcpy(out_record->*kComponents[i].slot, magnitude.data(), magnitude.size());
    int top_bits = 8;
    while ((magnitude.data()[0] >> (top_bits - 1)) == 0) {
      top_bits--;
    }
    out_record->*kComponents[i].bits = static_cast<int32_t>((magnitude.size() - 1) * 8) + top_bits;
  }
  if (!contents.empty()) {
    OPENSSL_cleanse(out_record, sizeof(*out_record));
    return 0;
  }
  return 1;
}

}  // namespace libcl
