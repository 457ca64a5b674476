// SPDX-License-Identifier: Apache-2.0
#include "deploy/key_check.h"

#include <stdio.h>

#include <openssl/evp.h>

#include "records/summary.h"

namespace {

// Both ends are accepted, and the refusal prints these same constants, so the check and its
// message change together.
constexpr int kMinBits = 2048;
constexpr int kMaxBits = 4096;

// The fix for each client, in the order of Client.
constexpr const char *kFixes[] = {
    "",
    "; request the certificate with certbot's --key-type rsa --rsa-key-size 3072",
    "; run lego with --key-type rsa2048 (or rsa4096)",
    "; set KEY_ALGO=rsa in dehydrated's configuration",
    "; run uacme with -t RSA",
};

}  // namespace

int check_key_type(const DeployRequest &request, const std::string &pem, char *err,
                   size_t err_len) {
  const char *path = request.cert_path.c_str();
  ossl::UniquePtr<EVP_PKEY> key = leaf_public_key(pem.data(), pem.size());
  if (key == nullptr) {
    snprintf(err, err_len, "%s: holds no PEM certificate with a public key", path);
    return 0;
  }
  int bits = EVP_PKEY_get_bits(key.get());
  // The type is tested as well as the size: a P-256 key is refused as 256 bits of another type,
  // and an RSA-PSS key has its own id and is refused even at 3072 bits.
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA && bits >= kMinBits && bits <= kMaxBits) {
    return 1;
  }
  const char *type_name = EVP_PKEY_get0_type_name(key.get());
  // The client's value indexes kFixes directly, so a new Client needs its entry at the same
  // position.
  snprintf(err, err_len,
           "%s: the key is %s of %d bits; karnovelt takes only RSA keys of %d to %d bits%s", path,
           type_name != nullptr ? type_name : "unknown", bits, kMinBits, kMaxBits,
           kFixes[static_cast<int>(request.client)]);
  return 0;
}
