// SPDX-License-Identifier: Apache-2.0
#include "proof/proofs.h"

#include <stdio.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "input/secret_file.h"
#include "karnovelt.h"
#include "keyset/library.h"
#include "os/openssl_holders.h"
#include "pem/certificate_chain.h"
#include "pem/private_key.h"

namespace {

// WipedSecret is a SecretBuffer that is zero when made and wiped over its
// whole size when it goes out of scope.
struct WipedSecret {
  WipedSecret() { OPENSSL_cleanse(secret.bytes, sizeof(secret.bytes)); }
  ~WipedSecret() { OPENSSL_cleanse(secret.bytes, sizeof(secret.bytes)); }
  WipedSecret(const WipedSecret &) = delete;
  WipedSecret &operator=(const WipedSecret &) = delete;

  SecretBuffer secret;
};

// read_secret reads the password file at |path| into |*out|, or writes the
// refusal into |err|.
int read_secret(const char *path, WipedSecret *out, char *err, size_t err_len) {
  // Only a result of 1 counts as read. Whatever a refused read left in the buffer is wiped by the
  // caller's WipedSecret, so this path needs no cleanup of its own.
  if (password_file(path, &out->secret) != 1) {
    snprintf(err, err_len, "%s: the password file is refused", path);
    return 0;
  }
  return 1;
}

// read_private_key opens the keyset and reads the key, with cryptlib loaded
// and initialised.
int read_private_key(const char *path, const char *label, const SecretBuffer &password, char *err,
                     size_t err_len) {
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
  if (api.cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, path, CRYPT_KEYOPT_READONLY) !=
      CRYPT_OK) {
    snprintf(err, err_len, "cryptlib cannot open it");
    return 0;
  }
  CRYPT_CONTEXT key = CRYPT_UNUSED;
  int status = api.cryptGetPrivateKey(keyset, &key, CRYPT_KEYID_NAME, label,
                                      reinterpret_cast<const char *>(password.bytes));
  if (status == CRYPT_OK) {
    // The key was read; what its release reports changes nothing.
    api.cryptDestroyContext(key);
  }
  // The keyset is closed before the read's status is judged, so a wrong label or password leaves
  // no keyset open when keyset_opens goes on to cryptEnd.
  api.cryptKeysetClose(keyset);
  if (status != CRYPT_OK) {
    snprintf(err, err_len, "no private key under its label opens with its password");
    return 0;
  }
  return 1;
}

}  // namespace

int keyset_opens(const char *path, const char *label, const char *password_path,
                 const char *library_path, char *err, size_t err_len) {
  // The password is read before cryptlib is loaded, so a refused password file returns with
  // nothing to shut down or unload. The destructor wipes the buffer on each return, after the
  // library is gone.
  WipedSecret password;
  if (read_secret(password_path, &password, err, err_len) != 1) {
    return 0;
  }
  bool loaded = false;
  bool initialised = false;
  int opened = 0;
  // The two flags tell how far a failed open got: loaded false means no library, loaded without
  // initialised means its start failed, and both true means that it started but its release was
  // refused.
  if (open_cryptlib(library_path, &loaded, &initialised) != 1) {
    snprintf(err, err_len, "%s",
             !loaded       ? "cryptlib cannot be loaded"
             : initialised ? "cryptlib is not release 3.4.5 or 3.4.9"
                           : "cryptlib does not initialise");
  } else {
    opened = read_private_key(path, label, password.secret, err, err_len);
  }
  // This follows the flag and not the result, since a library of a refused release has been
  // initialised too and needs its cryptEnd. The call goes through the loaded library, so it must
  // come before unload_library.
  if (initialised) {
    api.cryptEnd();
  }
  unload_library();
  return opened;
}

int key_matches_leaf(const char *key_path, const char *cert_path, const char *passphrase_path,
                     char *err, size_t err_len) {
  WipedSecret passphrase;
  if (passphrase_path != nullptr && read_secret(passphrase_path, &passphrase, err, err_len) != 1) {
    return 0;
  }
  int unclosed_fd = -1;
  // Without a passphrase file the decoder gets null and not the zeroed buffer, which keeps "no
  // passphrase" distinct from an empty one.
  ossl::UniquePtr<EVP_PKEY> key(decode_key_file(
      key_path, passphrase_path != nullptr ? passphrase.secret.bytes : nullptr, &unclosed_fd));
  // The descriptor is closed before the key is tested, so a failed decode does not leave it open
  // either. The initial -1 means that there is nothing to close.
  if (unclosed_fd >= 0) {
    close(unclosed_fd);
  }
  if (key == nullptr) {
    snprintf(err, err_len, "%s: cannot be read as a PEM private key%s", key_path,
             passphrase_path != nullptr ? " with the passphrase given" : "");
    return 0;
  }
  ossl::UniquePtr<X509> leaf(read_leaf_certificate(cert_path));
  if (leaf == nullptr) {
    snprintf(err, err_len, "%s: holds no PEM certificate", cert_path);
    return 0;
  }
  // This compares the certificate's public key with the public part of the private key. Any result
  // but 1 is reported as a mismatch, and the holders release both objects on either return.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    snprintf(err, err_len, "%s: does not match the chain's leaf certificate", key_path);
    return 0;
  }
  return 1;
}
