// SPDX-License-Identifier: Apache-2.0
#include "check/keyset_open.h"

#include <stdio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "input/secret_file.h"
#include "karnovelt.h"
#include "keyset/library.h"
#include "os/files.h"

namespace {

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
  // The password is passed as a C string without a length, so the buffer must hold a terminating
  // zero.
  int status = api.cryptGetPrivateKey(keyset, &key, CRYPT_KEYID_NAME, label,
                                      reinterpret_cast<const char *>(password.bytes));
  if (status == CRYPT_OK) {
    // The key was read; what its release reports changes nothing.
    api.cryptDestroyContext(key);
  }
  // Closed before the status is looked at, so that the keyset is released whether or not the key
  // was read.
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
  // An empty path means the search, so it becomes null and skips the path test below.
  if (library_path != nullptr && library_path[0] == '\0') {
    library_path = nullptr;
  }
  if (library_path != nullptr && safe_path(library_path, geteuid(), err, err_len) != 1) {
    return 0;
  }
  SecretBuffer password;
  OPENSSL_cleanse(password.bytes, sizeof(password.bytes));
  if (password_file(password_path, &password) != 1) {
    // A refused file may already have left bytes in the buffer, so this early return wipes it too.
    OPENSSL_cleanse(password.bytes, sizeof(password.bytes));
    snprintf(err, err_len, "%s: the password file is refused", password_path);
    return 0;
  }
  bool loaded = false;
  bool initialised = false;
  int opened = 0;
  if (open_cryptlib(library_path, &loaded, &initialised) != 1) {
    // The two flags show how far loading got: not loaded, loaded but not initialised, or both,
    // which leaves only the release test to have failed.
    snprintf(err, err_len, "%s",
             !loaded       ? "cryptlib cannot be loaded"
             : initialised ? "cryptlib is not release 3.4.5 or 3.4.9"
                           : "cryptlib does not initialise");
  } else {
    opened = read_private_key(path, label, password, err, err_len);
  }
  // The key has been read or given up by now, so the password is wiped before the library is shut
  // down.
  OPENSSL_cleanse(password.bytes, sizeof(password.bytes));
  // cryptEnd is called through the loaded library, so it must come before the unload, and only if
  // initialisation succeeded.
  if (initialised) {
    api.cryptEnd();
  }
  unload_library();
  return opened;
}
