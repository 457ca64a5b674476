// SPDX-License-Identifier: Apache-2.0
// karnovelt-deploy --fingerprints --key KEY --cert CHAIN
// [--input-password-file FILE]: prints on standard output, as one line of
// JSON, what a record of a keyset made from KEY and CHAIN would hold of
// them: the record's "published" object but its time and the keyset's own
// SHA-256. keyset-proof first shows that KEY is the key that CHAIN's leaf
// certifies; this program reads CHAIN, never KEY.
#ifndef KARNOVELT_DEPLOY_FINGERPRINTS_H
#define KARNOVELT_DEPLOY_FINGERPRINTS_H

#include <stddef.h>

#include <string>

#include "deploy/deploy_request.h"

// fingerprints reads and describes the chain, has keyset-proof at
// |proof_program| show that the key matches its leaf, and returns the JSON
// line, with its newline, in |*out|. It returns 1, or 0 with one line in
// |err|.
int fingerprints(const FingerprintsRequest &request, const char *proof_program, std::string *out,
                 char *err, size_t err_len);

#endif  // KARNOVELT_DEPLOY_FINGERPRINTS_H
