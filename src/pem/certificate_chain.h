// SPDX-License-Identifier: Apache-2.0
// Certificate chain intake: reads, validates and encodes the chain file, or
// reads its leaf alone.
#ifndef KARNOVELT_PEM_CERTIFICATE_CHAIN_H
#define KARNOVELT_PEM_CERTIFICATE_CHAIN_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "karnovelt.h"

// read_certificate_chain reads the PEM chain at |cert_path| (leaf first),
// checks that the first certificate belongs to |key|, that every certificate
// is within its validity window now and that each is issued and signed by the
// next, and encodes the chain into |*out_blob|. It returns 1 on success, and
// the caller then owns |out_blob->der|. It returns 0 on failure and leaves
// |*out_blob| null. It releases all its working objects on every path.
int read_certificate_chain(const char *cert_path, const EVP_PKEY *key, CertificateBlob *out_blob);

// read_leaf_certificate reads the first certificate of the PEM chain at
// |cert_path|, opened as read_certificate_chain opens it (a regular file of
// at most 16 MiB, the open never waiting), and returns it, which the caller
// owns, or null when there is none or it cannot be read.
X509 *read_leaf_certificate(const char *cert_path);

#endif  // KARNOVELT_PEM_CERTIFICATE_CHAIN_H
