// SPDX-License-Identifier: Apache-2.0
// The client's certificate chain as one run of the deploy program reads it:
// once, before any keyset is touched. karnovelt is given those very bytes,
// sealed, and every record of the run describes them, whatever the client's
// file holds by the time a keyset is published.
#ifndef KARNOVELT_DEPLOY_SOURCE_CHAIN_H
#define KARNOVELT_DEPLOY_SOURCE_CHAIN_H

#include <stddef.h>

#include "deploy/deploy_request.h"
#include "os/fd.h"
#include "records/record.h"

struct SourceChain {
  CertificateSummary summary;  // what the bytes describe
  UniqueFd sealed;             // a sealed file in memory that holds the bytes
};

// read_source_chain reads |request.cert_path| (read_chain_file: a link
// followed, no wait, a regular file within karnovelt's bound), refuses a
// leaf key that karnovelt would refuse (check_key_type), describes the chain
// and seals a copy of the bytes for karnovelt. It returns 1 with |*out|
// filled, or 0 with one line, without a newline, naming the file, in |err| of
// |err_len| bytes.
int read_source_chain(const DeployRequest &request, SourceChain *out, char *err, size_t err_len);

#endif  // KARNOVELT_DEPLOY_SOURCE_CHAIN_H
