// SPDX-License-Identifier: Apache-2.0
#include "deploy/source_chain.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "deploy/key_check.h"
#include "os/sealed_file.h"
#include "records/summary.h"

int read_source_chain(const DeployRequest &request, SourceChain *out, char *err, size_t err_len) {
  const char *path = request.cert_path.c_str();
  std::string pem;
  char why[256];
  if (read_chain_file(path, &pem, why, sizeof(why)) != FileStatus::ok) {
    snprintf(err, err_len, "%s: cannot be read (%s)", path, why);
    return 0;
  }
  if (check_key_type(request, pem, err, err_len) != 1) {
    return 0;
  }
  if (summarise_chain(pem.data(), pem.size(), &out->summary, why, sizeof(why)) != 1) {
    snprintf(err, err_len, "%s: %s", path, why);
    return 0;
  }
  out->sealed.reset(sealed_file("karnovelt-deploy-chain", pem.data(), pem.size()));
  if (!out->sealed.valid()) {
    snprintf(err, err_len, "%s: cannot be sealed for karnovelt (%s)", path, strerror(errno));
    return 0;
  }
  return 1;
}
