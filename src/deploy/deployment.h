// SPDX-License-Identifier: Apache-2.0
// Deploying one keyset: the conversion into a private directory beside the
// keyset, the checks of what it made, the rename over the keyset, its record
// and the reload, all under the keyset's lock; or, in a test run, everything
// up to the rename.
#ifndef KARNOVELT_DEPLOY_DEPLOYMENT_H
#define KARNOVELT_DEPLOY_DEPLOYMENT_H

#include <signal.h>
#include <stddef.h>

#include "config/deploy_config.h"
#include "deploy/deploy_request.h"
#include "deploy/source_chain.h"
#include "os/fd.h"
#include "records/state_directory.h"

// The longest line a deployment prints, with karnovelt's own lines.
constexpr size_t kLineSize = 2048;

// What every keyset of one run shares.
struct Deployment {
  DeployRequest request;
  const char *karnovelt = nullptr;  // the converter's absolute path, checked
  UniqueFd lock_dir;                // open_lock_directory's
  SourceChain chain;                // read once, before the first keyset
  // The termination signals wait from the first keyset's lock to the end of
  // the run (finish_run); |signal_mask| is the mask to restore then.
  bool signals_held = false;
  sigset_t signal_mask;
};

struct KeysetOutcome {
  bool published = false;     // the keyset's path now names the new keyset
  bool to_stdout = false;     // the line reports success; else a failure, for standard error
  int signal = 0;             // a termination signal that ended the deployment, taken
  char line[kLineSize] = {};  // what is printed for this keyset, without the last newline
  Attempt attempt;            // what the system log is told (not in a test run)
  // When not empty, the line that says the record could not be written.
  char record_err[kLineSize] = {};
};

// deploy_keyset deploys |deployment->request|'s key and |deployment->chain|
// into the keyset of |config|, the configuration named |config_name|
// ("NAME" or "NAME.d/X"). From its lock on, the termination signals wait
// until finish_run: one that arrives before the rename ends the deployment
// with the keyset as it was; one that arrives after it lets the record be
// written and stops only the reload. The record is written under the lock:
// after the rename, before the reload, and again with the reload's outcome.
// It prints nothing: it returns 1 when the keyset was deployed (or in a test
// run, would have been), its reload succeeded and its record was written,
// else 0, and in either case fills |*out|. After a failure before the rename
// the keyset is as it was and nothing of the run is left beside it.
int deploy_keyset(Deployment *deployment, const char *config_name, const DeployConfig &config,
                  KeysetOutcome *out);

// finish_run lets the termination signals through again once every line of
// the run is out. A signal |taken| by a deployment is raised first, so that
// it ends the process now with its default action.
void finish_run(Deployment *deployment, int taken);

#endif  // KARNOVELT_DEPLOY_DEPLOYMENT_H
