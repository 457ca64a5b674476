// SPDX-License-Identifier: Apache-2.0
// Deploying one keyset: the conversion into a private directory beside the
// keyset, the checks of what it made, the rename over the keyset, and the
// reload; or, in a test run, everything up to the rename.
#ifndef KARNOVELT_DEPLOY_DEPLOYMENT_H
#define KARNOVELT_DEPLOY_DEPLOYMENT_H

#include <stddef.h>

#include "config/deploy_config.h"
#include "deploy/deploy_request.h"

// The longest line a deployment prints, with karnovelt's own lines.
constexpr size_t kLineSize = 2048;

// What every keyset of one run shares.
struct Deployment {
  DeployRequest request;
  const char *karnovelt = nullptr;  // the converter's absolute path, checked
  int lock_dir_fd = -1;             // open_lock_directory's
};

struct KeysetOutcome {
  bool published = false;     // the keyset's path now names the new keyset
  bool to_stdout = false;     // the line reports success; else a failure, for standard error
  int signal = 0;             // a termination signal that ended the deployment, taken
  char line[kLineSize] = {};  // what is printed for this keyset, without the last newline
};

// deploy_keyset deploys |deployment.request|'s key and chain into the keyset
// of |config|, the configuration named |config_name| ("NAME" or
// "NAME.d/X"). The termination signals wait while anything of the run lies
// in the keyset's directory; one that arrives in the meantime ends the
// deployment before the rename, and so does one during the wait for the
// lock. It prints nothing: it returns 0 when the keyset was deployed (or in
// a test run, would have been) and reload succeeded, else 1, and in either
// case fills |*out| with the one line for the keyset, whether it was
// published and the signal that stopped it. After a failure before the
// rename the keyset is as it was and nothing of the run is left beside it.
int deploy_keyset(const Deployment &deployment, const char *config_name, const DeployConfig &config,
                  KeysetOutcome *out);

#endif  // KARNOVELT_DEPLOY_DEPLOYMENT_H
