// SPDX-License-Identifier: Apache-2.0
// Describing a published keyset from the files, without the keyset's key:
// the SHA-256 of the keyset file, and of its certificate chain the
// fingerprints and the leaf's names, serial and validity, read from the PEM
// chain the keyset was made from. karnovelt has checked that the chain's
// leaf certifies the keyset's key, so the leaf's SubjectPublicKeyInfo is the
// key's public part.
#ifndef KARNOVELT_RECORDS_SUMMARY_H
#define KARNOVELT_RECORDS_SUMMARY_H

#include <stddef.h>
#include <time.h>

#include "os/digest.h"
#include "records/record.h"

// The most certificates a chain may hold, as karnovelt accepts.
inline constexpr int kMaxChainCertificates = 32;

// sha256_regular_file opens |path| with open_regular (no link followed, no
// wait, a regular file only) and writes the SHA-256 of the file into |out|.
// It returns 1, or 0 with errno set: ENOENT when there is no such file.
int sha256_regular_file(const char *path, char (&out)[kSha256HexSize]);

// summarise_chain reads the |len| bytes at |pem|, 1 to 32 PEM certificates,
// leaf first, into |*out|. It returns 1, or 0 with one line, without a
// newline, in |err| of |err_len| bytes.
int summarise_chain(const char *pem, size_t len, CertificateSummary *out, char *err,
                    size_t err_len);

// summarise_chain_file is summarise_chain of the file at |path|, opened
// without waiting (a link is followed: clients keep their chains behind
// links) and read through that one descriptor once fstat shows a regular
// file. It returns 1, or 0 with
// one line in |err|; |*out_missing| is then true when there is no such file.
int summarise_chain_file(const char *path, CertificateSummary *out, bool *out_missing, char *err,
                         size_t err_len);

// describe_published fills |*out| for the keyset at |keyset_path|, published
// at |when| from the chain at |chain_path|. It returns 1, or 0 with one line
// in |err|.
int describe_published(const char *keyset_path, const char *chain_path, time_t when,
                       PublishedKeyset *out, char *err, size_t err_len);

#endif  // KARNOVELT_RECORDS_SUMMARY_H
