// SPDX-License-Identifier: Apache-2.0
// karnovelt-deploy --check [--json] [--metrics FILE] [NAME ...]: checks the
// keysets of every configuration (or of the names given) against their
// records, prints one line each, the worst first, or a JSON array, and exits
// with the worst state in the monitoring-plugin convention. It changes
// nothing but the textfile that --metrics names, and runs no reload.
#ifndef KARNOVELT_CHECK_CHECK_COMMAND_H
#define KARNOVELT_CHECK_CHECK_COMMAND_H

#include <stddef.h>

#include <string>
#include <vector>

#include "check/check.h"

struct CheckRequest {
  bool json = false;
  std::string metrics;             // the textfile's path; empty: none
  std::vector<std::string> names;  // NAME or NAME.d/X; none: every configuration
  std::string config_dir;          // the configuration directory
  std::string state_dir;           // the state directory, which holds the records
  ProofProgram proof;              // found by the caller, not read from the command line
};

// run_check checks, prints the lines or the JSON on standard output and
// writes the textfile. It returns the exit status: the worst state (0 OK, 1
// WARNING, 2 CRITICAL, 3 UNKNOWN), at least UNKNOWN when the textfile
// cannot be written or the configuration directory is refused, with a line
// on standard error then.
int run_check(const CheckRequest &request);

#endif  // KARNOVELT_CHECK_CHECK_COMMAND_H
