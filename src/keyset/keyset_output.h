// Writing the keyset in a private staging directory, proving it by reading
// the key back, publishing it without replacing anything; and the cryptlib
// clean-up that ends every run in which cryptlib was initialised.
#ifndef KARNOVELT_KEYSET_KEYSET_OUTPUT_H
#define KARNOVELT_KEYSET_KEYSET_OUTPUT_H

#include "karnovelt.h"

// write_keyset hands the key in |record| (labelled with the --label value)
// and the chain in |blob| to cryptlib, writes them into a new keyset
// protected by |keyset_password| inside |*staging|, reopens it and reads the
// key back, publishes it under the --out path and writes the success line.
// It returns 1 on success. On failure it returns 0 and sets |*out_failure|.
// The handles it fills in |*handles| and the directory in |*staging| are left
// for cryptlib_cleanup. It wipes |record| once cryptlib holds the key, and
// frees the chain in |blob| (setting it back to null) once cryptlib holds that.
int write_keyset(const ConversionOptions *options, const SecretBuffer *keyset_password,
                 CRYPT_PKCINFO_RSA *record, CertificateBlob *blob, CryptHandles *handles,
                 StagingDirectory *staging, FailurePhase *out_failure);

// cryptlib_cleanup releases every live handle of |*handles|, ends cryptlib,
// and removes the staging keyset and directory when this run created them.
// It ignores every result and prints nothing.
void cryptlib_cleanup(CryptHandles *handles, const StagingDirectory *staging);

#endif  // KARNOVELT_KEYSET_KEYSET_OUTPUT_H
