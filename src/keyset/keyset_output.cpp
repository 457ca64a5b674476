// SPDX-License-Identifier: Apache-2.0
#include "keyset/keyset_output.h"

#include <string.h>

#include <openssl/crypto.h>

#include "keyset/library.h"

int import_rsa_context(const char *label, CRYPT_PKCINFO_RSA *record, CryptHandles *handles) {
  // The label goes in before the key components.
  if (api.cryptCreateContext(&handles->rsa_context, CRYPT_UNUSED, CRYPT_ALGO_RSA) != CRYPT_OK ||
      api.cryptSetAttributeString(handles->rsa_context, CRYPT_CTXINFO_LABEL, label,
                                  static_cast<int>(strlen(label))) != CRYPT_OK ||
      api.cryptSetAttributeString(handles->rsa_context, CRYPT_CTXINFO_KEY_COMPONENTS, record,
                                  static_cast<int>(sizeof(*record))) != CRYPT_OK) {
    return 0;
  }
  // cryptlib holds its own copy now.
  OPENSSL_cleanse(record, sizeof(*record));
  return 1;
}

int import_certificate(CertificateBlob *blob, CryptHandles *handles) {
  if (api.cryptImportCert(blob->der, blob->der_len, CRYPT_UNUSED, &handles->certificate_object) !=
      CRYPT_OK) {
    return 0;
  }
  // cryptlib holds its own copy of the chain now.
  OPENSSL_free(blob->der);
  blob->der = nullptr;
  blob->der_len = 0;
  return 1;
}

int create_keyset(const SecretBuffer *keyset_password, CryptHandles *handles,
                  StagingDirectory *staging) {
  const char *password = reinterpret_cast<const char *>(keyset_password->bytes);
  // The file is owner-only before any key material goes into it.
  if (api.cryptKeysetOpen(&handles->keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, staging->keyset_path,
                          CRYPT_KEYOPT_CREATE) != CRYPT_OK ||
      take_staged_keyset(staging) != 1 ||
      api.cryptAddPrivateKey(handles->keyset, handles->rsa_context, password) != CRYPT_OK ||
      api.cryptAddPublicKey(handles->keyset, handles->certificate_object) != CRYPT_OK ||
      api.cryptKeysetClose(handles->keyset) != CRYPT_OK) {
    return 0;
  }
  handles->keyset = CRYPT_UNUSED;
  return 1;
}

int reopen_keyset(const char *label, const SecretBuffer *keyset_password, CryptHandles *handles,
                  const StagingDirectory *staging) {
  const char *password = reinterpret_cast<const char *>(keyset_password->bytes);
  // The proof: the new file opens read-only and gives the key back by its
  // label with the password.
  if (api.cryptKeysetOpen(&handles->keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, staging->keyset_path,
                          CRYPT_KEYOPT_READONLY) != CRYPT_OK ||
      api.cryptGetPrivateKey(handles->keyset, &handles->read_back_context, CRYPT_KEYID_NAME, label,
                             password) != CRYPT_OK ||
      api.cryptDestroyContext(handles->read_back_context) != CRYPT_OK) {
    return 0;
  }
  handles->read_back_context = CRYPT_UNUSED;
  if (api.cryptKeysetClose(handles->keyset) != CRYPT_OK) {
    return 0;
  }
  handles->keyset = CRYPT_UNUSED;
  return 1;
}

void cryptlib_cleanup(CryptHandles *handles, StagingDirectory *staging) {
  // Reverse order of creation. Results are ignored: nothing here is reported
  // or changes the run's status.
  if (handles->read_back_context != CRYPT_UNUSED) {
    api.cryptDestroyContext(handles->read_back_context);
  }
  if (handles->keyset != CRYPT_UNUSED) {
    api.cryptKeysetClose(handles->keyset);
  }
  if (handles->certificate_object != CRYPT_UNUSED) {
    api.cryptDestroyCert(handles->certificate_object);
  }
  if (handles->rsa_context != CRYPT_UNUSED) {
    api.cryptDestroyContext(handles->rsa_context);
  }
  api.cryptEnd();
  release_staging_directory(staging);
}
