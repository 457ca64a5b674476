// SPDX-License-Identifier: Apache-2.0
#include "deploy/key_check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "os/files.h"

namespace {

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

void refusal(const DeployRequest &request, const char *path, const char *found, char *err,
             size_t err_len) {
  snprintf(err, err_len, "%s: the key is %s; karnovelt takes only RSA keys of %d to %d bits%s",
           path, found, kMinBits, kMaxBits, kFixes[static_cast<int>(request.client)]);
}

// leaf_key reads the first certificate of the chain file and returns its
// public key, or null with one line in |err|.
EVP_PKEY *leaf_key(const char *path, char *err, size_t err_len) {
  struct stat status;
  int fd = open_regular_path(path, O_RDONLY, &status);
  if (fd < 0) {
    snprintf(err, err_len, "%s: cannot be read (%s)", path,
             errno == EINVAL ? "not a regular file" : strerror(errno));
    return nullptr;
  }
  BIO *bio = BIO_new_fd(fd, BIO_CLOSE);
  if (bio == nullptr) {
    close(fd);
    snprintf(err, err_len, "%s: cannot be read", path);
    return nullptr;
  }
  X509 *leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY *key = leaf != nullptr ? X509_get_pubkey(leaf) : nullptr;
  X509_free(leaf);
  if (key == nullptr) {
    snprintf(err, err_len, "%s: holds no PEM certificate with a public key", path);
  }
  return key;
}

// key_file_type returns the key type that the first line of the key file
// names when it names one other than RSA ("EC", "DSA"), else null. Nothing
// past the first line is read, and the bytes read are wiped.
const char *key_file_type(const char *path) {
  struct stat status;
  int fd = open_regular_path(path, O_RDONLY, &status);
  if (fd < 0) {
    return nullptr;  // karnovelt reports the key file itself
  }
  char first[40] = {};
  ssize_t n = read(fd, first, sizeof(first) - 1);
  close(fd);
  const char *type = nullptr;
  if (n > 0) {
    if (strncmp(first, "-----BEGIN EC ", 14) == 0) {
      type = "EC";
    } else if (strncmp(first, "-----BEGIN DSA ", 15) == 0) {
      type = "DSA";
    }
  }
  OPENSSL_cleanse(first, sizeof(first));
  return type;
}

}  // namespace

int check_key_type(const DeployRequest &request, char *err, size_t err_len) {
  EVP_PKEY *key = leaf_key(request.cert_path.c_str(), err, err_len);
  if (key == nullptr) {
    return 0;
  }
  int bits = EVP_PKEY_get_bits(key);
  bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  char found[64];
  const char *type_name = EVP_PKEY_get0_type_name(key);
  snprintf(found, sizeof(found), "%s of %d bits", type_name != nullptr ? type_name : "unknown",
           bits);
  EVP_PKEY_free(key);
  if (!rsa || bits < kMinBits || bits > kMaxBits) {
    refusal(request, request.cert_path.c_str(), found, err, err_len);
    return 0;
  }
  if (const char *type = key_file_type(request.key_path.c_str())) {
    refusal(request, request.key_path.c_str(), type, err, err_len);
    return 0;
  }
  return 1;
}
