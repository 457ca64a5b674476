#include "keyset/keyset_output.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "keyset/library.h"

namespace {

constexpr char kStagingPrefix[] = ".karnovelt-";
constexpr int kStagingRandomBytes = 16;

// build_staging_path writes into |path| (zero-filled) the directory part of
// |out_path| up to and including its last '/', then the prefix and the hex
// digits of |random|. The output path's bound keeps the result well inside
// the buffer.
void build_staging_path(const char *out_path, const unsigned char *random, char *path) {
  const char *last_slash = strrchr(out_path, '/');
  size_t directory_len = last_slash != nullptr ? static_cast<size_t>(last_slash - out_path) + 1 : 0;
  memcpy(path, out_path, directory_len);
  char *cursor = path + strlen(path);
  cursor +=
      snprintf(cursor, kPathBufferSize - static_cast<size_t>(cursor - path), "%s", kStagingPrefix);
  for (int i = 0; i < kStagingRandomBytes; i++) {
    cursor +=
        snprintf(cursor, kPathBufferSize - static_cast<size_t>(cursor - path), "%02x", random[i]);
  }
}

}  // namespace

int write_keyset(const ConversionOptions *options, const SecretBuffer *keyset_password,
                 CRYPT_PKCINFO_RSA *record, CertificateBlob *blob, CryptHandles *handles,
                 StagingDirectory *staging, FailurePhase *out_failure) {
  const char *label = options->label;
  const char *password = reinterpret_cast<const char *>(keyset_password->bytes);

  // The label goes in before the key components.
  if (api.cryptCreateContext(&handles->rsa_context, CRYPT_UNUSED, CRYPT_ALGO_RSA) != CRYPT_OK ||
      api.cryptSetAttributeString(handles->rsa_context, CRYPT_CTXINFO_LABEL, label,
                                  static_cast<int>(strlen(label))) != CRYPT_OK ||
      api.cryptSetAttributeString(handles->rsa_context, CRYPT_CTXINFO_KEY_COMPONENTS, record,
                                  static_cast<int>(sizeof(*record))) != CRYPT_OK) {
    *out_failure = FailurePhase::rsa_context_import;
    return 0;
  }
  // cryptlib holds its own copy now.
  OPENSSL_cleanse(record, sizeof(*record));

  if (api.cryptImportCert(blob->der, blob->der_len, CRYPT_UNUSED, &handles->certificate_object) !=
      CRYPT_OK) {
    *out_failure = FailurePhase::certificate_import;
    return 0;
  }
  // cryptlib holds its own copy of the chain now.
  OPENSSL_free(blob->der);
  blob->der = nullptr;
  blob->der_len = 0;

  unsigned char random[kStagingRandomBytes];
  if (RAND_bytes(random, sizeof(random)) != 1) {
    *out_failure = FailurePhase::staging_directory;
    return 0;
  }
  build_staging_path(options->out_path, random, staging->path);
  // An existing name fails too: the directory must be this run's own.
  if (mkdir(staging->path, 0700) != 0) {
    *out_failure = FailurePhase::staging_directory;
    return 0;
  }
  staging->staging_created = true;
  // The output path's bound of 3800 bytes keeps this inside its buffer.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
  snprintf(staging->keyset_path, sizeof(staging->keyset_path), "%s/keyset.p15", staging->path);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // The file is owner-only before any key material goes into it.
  *out_failure = FailurePhase::keyset_creation;
  if (api.cryptKeysetOpen(&handles->keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, staging->keyset_path,
                          CRYPT_KEYOPT_CREATE) != CRYPT_OK ||
      chmod(staging->keyset_path, 0600) != 0 ||
      api.cryptAddPrivateKey(handles->keyset, handles->rsa_context, password) != CRYPT_OK ||
      api.cryptAddPublicKey(handles->keyset, handles->certificate_object) != CRYPT_OK ||
      api.cryptKeysetClose(handles->keyset) != CRYPT_OK) {
    return 0;
  }
  handles->keyset = CRYPT_UNUSED;

  // The proof: the new file opens read-only and gives the key back by its
  // label with the password.
  *out_failure = FailurePhase::keyset_reopen;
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

  // A hard link never replaces a name: a file that appeared under the output
  // path since the start of the run stays as it is.
  if (link(staging->keyset_path, options->out_path) != 0) {
    *out_failure = FailurePhase::publication;
    return 0;
  }
  // The published file keeps the output name as its only one.
  unlink(staging->keyset_path);

  puts("Converted and reopened the new cryptlib keyset. No existing output was replaced.");
  fflush(stdout);
  return 1;
}

void cryptlib_cleanup(CryptHandles *handles, const StagingDirectory *staging) {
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
  if (staging->staging_created) {
    remove(staging->keyset_path);
    rmdir(staging->path);
  }
}
