// SPDX-License-Identifier: Apache-2.0
#include "deploy/fingerprints.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "os/fd.h"
#include "os/sealed_file.h"
#include "proof/proof_client.h"
#include "records/record.h"
#include "records/summary.h"

// Summarises the chain first, then has keyset-proof match the key against those same bytes. |*out|
// is assigned only once both have succeeded, so a failure leaves it as the caller passed it.
int fingerprints(const FingerprintsRequest &request, const char *proof_program, std::string *out,
                 char *err, size_t err_len) {
  const char *cert = request.cert_path.c_str();
  std::string chain;
  CertificateSummary summary;
  char why[256];
  // A missing chain is no different from any other failure here.
  if (read_chain_file(cert, &chain, why, sizeof(why)) != FileStatus::ok ||
      summarise_chain(chain.data(), chain.size(), &summary, why, sizeof(why)) != 1) {
    snprintf(err, err_len, "%s: %s", cert, why);
    return 0;
  }
  // keyset-proof reads the bytes described, not the file again.
  UniqueFd sealed(sealed_file("chain", chain.data(), chain.size()));
  if (!sealed.valid()) {
    snprintf(err, err_len, "%s: cannot be handed to keyset-proof (%s)", cert, strerror(errno));
    return 0;
  }
  bool answered = false;
  // An empty path means that no password file was given, which is passed on as null instead of as
  // a file with an empty name.
  const char *passphrase =
      request.passphrase_file.empty() ? nullptr : request.passphrase_file.c_str();
  KeyToMatch key{request.key_path.c_str(), passphrase, sealed.get()};
  // |answered| is not consulted: any result but 1 ends in failure, with the line already in |err|.
  if (prove_key_matches_leaf(proof_program, key, &answered, err, err_len) != 1) {
    return 0;
  }
  *out = summary_json(summary) + "\n";
  return 1;
}
