#include "keyset/keyset_output.h"

// Not built yet: the keyset is never written.
int write_keyset(const ConversionOptions *, const SecretBuffer *, CRYPT_PKCINFO_RSA *,
                 const CertificateBlob *, CryptHandles *, StagingDirectory *,
                 FailurePhase *out_failure) {
  *out_failure = FailurePhase::rsa_context_import;
  return 0;
}

void cryptlib_cleanup(CryptHandles *, const StagingDirectory *) {}
