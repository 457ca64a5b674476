// SPDX-License-Identifier: Apache-2.0
// The toolkit's part of the keyset phase: the key and the chain handed to
// cryptlib, the keyset written in the staging directory and proved by reading
// the key back; and the cryptlib clean-up that ends every run in which
// cryptlib was initialised. The staging directory and the publication are the
// publish room's.
#ifndef KARNOVELT_KEYSET_KEYSET_OUTPUT_H
#define KARNOVELT_KEYSET_KEYSET_OUTPUT_H

#include "karnovelt.h"
#include "publish/staging.h"

// The four toolkit steps of writing the keyset, in run order; the staging
// directory is made between the second and the third, and the keyset
// published after the fourth (publish/staging.h). Each returns 1 on
// success and 0 on failure and prints nothing. What a step leaves in
// |*handles| and |*staging|, on either path, stays there for the next steps
// and for cryptlib_cleanup, which releases it.

// import_rsa_context creates an RSA context in |handles->rsa_context|, gives
// it |label| (the --label value) and then the components in |*record|, and
// wipes |*record| once cryptlib holds its own copy. It returns 1 on success;
// on failure it returns 0 and leaves |*record| for the driver's final
// clean-up to wipe.
int import_rsa_context(const char *label, CRYPT_PKCINFO_RSA *record, CryptHandles *handles);

// import_certificate hands the chain in |*blob| to cryptlib as one
// certificate object in |handles->certificate_object|. It returns 1 on
// success, after freeing the chain's bytes (cryptlib holds its own copy) and
// setting |*blob| back to null; on failure it returns 0 and |*blob| stays the
// driver's.
int import_certificate(CertificateBlob *blob, CryptHandles *handles);

// create_keyset creates the keyset file at |staging->keyset_path|, takes it
// as this run's and makes it owner-only (take_staged_keyset), adds the key of
// |handles->rsa_context| protected by
// |*keyset_password| and the certificate of |handles->certificate_object|,
// and closes it. It returns 1 on success, with |handles->keyset| back at
// CRYPT_UNUSED, and 0 on failure.
int create_keyset(const SecretBuffer *keyset_password, CryptHandles *handles,
                  StagingDirectory *staging);

// reopen_keyset opens the new keyset read-only and reads the private key
// back by |label| with |*keyset_password|, then releases the key read and
// closes the keyset. It returns 1 on success, with both handles back at
// CRYPT_UNUSED, and 0 on failure.
int reopen_keyset(const char *label, const SecretBuffer *keyset_password, CryptHandles *handles,
                  const StagingDirectory *staging);

// cryptlib_cleanup releases every live handle of |*handles|, ends cryptlib,
// and then releases |*staging| (release_staging_directory): the staged keyset
// and the directory are removed when this run created and pinned them, and
// the termination signals are let through again. It ignores every result and
// prints nothing.
void cryptlib_cleanup(CryptHandles *handles, StagingDirectory *staging);

#endif  // KARNOVELT_KEYSET_KEYSET_OUTPUT_H
