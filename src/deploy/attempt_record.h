// SPDX-License-Identifier: Apache-2.0
// What every deployment leaves for the operator to find: a line in the
// system log and the record in the state directory, for each keyset.
#ifndef KARNOVELT_DEPLOY_ATTEMPT_RECORD_H
#define KARNOVELT_DEPLOY_ATTEMPT_RECORD_H

#include <string>

#include "config/config_files.h"
#include "config/deploy_config.h"
#include "deploy/deploy_request.h"

// note_attempt logs the attempt on the keyset of |config|, the configuration
// |config_name|, that |request| asked for, and writes its record into the
// state directory (request.state_dir). |published| tells whether the
// keyset's path now names the new keyset; |line| is what was printed for it.
// |config| is null when the configuration was refused: the attempt is then
// logged but not recorded, since no keyset is known. A test run leaves
// neither. It returns 1, or 0 with one line, without a newline, in |*out_err|
// when the record could not be written.
int note_attempt(const DeployRequest &request, const char *config_name, const DeployConfig *config,
                 bool published, const char *line, std::string *out_err);

// note_failure_of_all notes a failed attempt with |line| for each of
// |files|, for a failure that stopped the run before any keyset's
// deployment. It returns 1, or 0 with the first line in |*out_err|.
int note_failure_of_all(const DeployRequest &request, const ConfigFiles &files, const char *line,
                        std::string *out_err);

#endif  // KARNOVELT_DEPLOY_ATTEMPT_RECORD_H
