// SPDX-License-Identifier: Apache-2.0
// Describing a certificate chain, without any key: the fingerprints of its
// certificates and the leaf's names, serial and validity, read from the PEM
// bytes a keyset was made from. karnovelt has checked that the chain's leaf
// certifies the keyset's key, so the leaf's SubjectPublicKeyInfo is the
// key's public part.
#ifndef KARNOVELT_RECORDS_SUMMARY_H
#define KARNOVELT_RECORDS_SUMMARY_H

#include <stddef.h>
#include <time.h>

#include <string>

#include <openssl/evp.h>

#include "os/digest.h"
#include "os/openssl_holders.h"
#include "records/record.h"

// The most certificates a chain may hold, as karnovelt accepts.
inline constexpr int kMaxChainCertificates = 32;

// summarise_chain reads the |len| bytes at |pem|, 1 to 32 PEM certificates,
// leaf first, into |*out|; the leaf's subject and issuer must each print to
// at most kMaxDnTextLen bytes, so that every record made of the summary can be
// read again. It returns 1, or 0 with one line, without a newline, in |err|
// of |err_len| bytes.
int summarise_chain(const char *pem, size_t len, CertificateSummary *out, char *err,
                    size_t err_len);

// read_chain_file reads the client's chain file at |path| into |*out_pem|:
// opened without waiting (a link is followed: clients keep their chains
// behind links) and read through that one descriptor, to its end, once fstat
// shows a regular file, of at most the bytes karnovelt takes. It returns 1,
// or 0 with the reason, without the path, in |err| of |err_len| bytes;
// |*out_missing| is then true when there is no such file.
int read_chain_file(const char *path, std::string *out_pem, bool *out_missing, char *err,
                    size_t err_len);

// summarise_chain_file is summarise_chain of what read_chain_file reads at
// |path|. It returns 1, or 0 with one line, beginning with the path, in
// |err|; |*out_missing| is then true when there is no such file.
int summarise_chain_file(const char *path, CertificateSummary *out, bool *out_missing, char *err,
                         size_t err_len);

// leaf_public_key returns the public key of the first PEM certificate in the
// |len| bytes at |pem|, which the caller then owns, or null when they begin
// with no certificate that decodes.
ossl::UniquePtr<EVP_PKEY> leaf_public_key(const char *pem, size_t len);

#endif  // KARNOVELT_RECORDS_SUMMARY_H
