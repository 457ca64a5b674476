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

int read_fingerprints_request(int argc, char **argv, FingerprintsRequest *out, char *err,
                              size_t err_len) {
  FingerprintsRequest request;
  struct Option {
    const char *name;
    std::string *value;
  };
  const Option kOptions[] = {{"--key", &request.key_path},
                             {"--cert", &request.cert_path},
                             {"--input-password-file", &request.passphrase_file}};
  for (int i = 2; i < argc; i += 2) {
    const Option *found = nullptr;
    for (const Option &option : kOptions) {
      if (strcmp(argv[i], option.name) == 0 && option.value->empty() && i + 1 < argc &&
          argv[i + 1][0] != '\0') {
        found = &option;
      }
    }
    if (found == nullptr) {
      snprintf(err, err_len, "bad arguments; the forms are in karnovelt-deploy --help");
      return 0;
    }
    *found->value = argv[i + 1];
  }
  if (request.key_path.empty() || request.cert_path.empty()) {
    snprintf(err, err_len, "bad arguments; the forms are in karnovelt-deploy --help");
    return 0;
  }
  for (const Option &option : kOptions) {
    if (!option.value->empty() && (*option.value)[0] != '/') {
      snprintf(err, err_len, "%s must be an absolute path", option.name);
      return 0;
    }
  }
  *out = request;
  return 1;
}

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
  const char *passphrase =
      request.passphrase_file.empty() ? nullptr : request.passphrase_file.c_str();
  KeyToMatch key{request.key_path.c_str(), passphrase, sealed.get()};
  if (prove_key_matches_leaf(proof_program, key, &answered, err, err_len) != 1) {
    return 0;
  }
  *out = summary_json(summary) + "\n";
  return 1;
}
