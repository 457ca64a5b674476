// SPDX-License-Identifier: Apache-2.0
// Certificate chain intake: reads, validates and encodes the chain file.
#ifndef KARNOVELT_PEM_CERTIFICATE_CHAIN_H
#define KARNOVELT_PEM_CERTIFICATE_CHAIN_H

#include <openssl/evp.h>

#include "karnovelt.h"

// read_certificate_chain reads the PEM chain at |cert_path| (leaf first),
// checks that the first certificate belongs to |key|, that every certificate
// is within its validity window now and that each is issued and signed by the
// next, and encodes the chain into |*out_blob|. It returns 1 on success, and
// the caller then owns |out_blob->der|. It returns 0 on failure and leaves
// |*out_blob| null. It releases all its working objects on every path.
int read_certificate_chain(const char *cert_path, const EVP_PKEY *key, CertificateBlob *out_blob);

#endif  // KARNOVELT_PEM_CERTIFICATE_CHAIN_H
