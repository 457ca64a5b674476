// SPDX-License-Identifier: Apache-2.0
// The types that the phases of a run share. The driver owns one of each for
// the whole run; the phases fill them and later phases read them.
#ifndef KARNOVELT_KARNOVELT_H
#define KARNOVELT_KARNOVELT_H

#include <stddef.h>
#include <stdint.h>

#include "cryptlib_interface.h"

// ConversionOptions holds the seven option values as borrowed pointers into
// the argument vector, each null when its option was not given.
struct ConversionOptions {
  const char *library_path;
  const char *key_path;
  const char *cert_path;
  const char *out_path;
  const char *label;
  const char *password_file_path;
  const char *input_password_file_path;
};

// SecretBuffer holds one password of 1 to 256 bytes and its terminating NUL.
// It is never copied; its owner wipes it over its whole size.
struct SecretBuffer {
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;

  unsigned char bytes[257];
};

inline constexpr size_t kMaxPasswordLen = 256;

// The longest --label, in bytes; the shortest is one.
inline constexpr size_t kMaxLabelLen = 64;

// CertificateBlob holds the DER encoding of the certificate chain: one X.509
// certificate, or a PKCS#7 certificate bundle. |der| comes from
// CRYPTO_malloc and is exactly |der_len| bytes long.
struct CertificateBlob {
  unsigned char *der;
  int32_t der_len;
};

inline constexpr int32_t kMaxInputFileSize = 16777216;

// FailurePhase is the closed set of phases whose failure ends a run; each
// has one label for the failure line.
enum class FailurePhase {
  arguments,
  existing_output_refusal,
  protected_password_input,
  private_key_input,
  certificate_chain,
  cryptlib_loading,
  rsa_context_import,
  certificate_import,
  staging_directory,
  keyset_creation,
  keyset_reopen,
  publication,
};
constexpr int kFailurePhaseCount = static_cast<int>(FailurePhase::publication) + 1;

// CryptHandles is the run's set of cryptlib handles; CRYPT_UNUSED marks a
// handle that holds no object.
struct CryptHandles {
  CRYPT_CONTEXT rsa_context;
  CRYPT_CERTIFICATE certificate_object;
  CRYPT_KEYSET keyset;
  CRYPT_CONTEXT read_back_context;
};

inline constexpr size_t kPathBufferSize = 4096;

#endif  // KARNOVELT_KARNOVELT_H
