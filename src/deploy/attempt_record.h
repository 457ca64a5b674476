// SPDX-License-Identifier: Apache-2.0
// What every deployment leaves for the operator to find: a line in the
// system log and the record in the state directory, for each keyset.
#ifndef KARNOVELT_DEPLOY_ATTEMPT_RECORD_H
#define KARNOVELT_DEPLOY_ATTEMPT_RECORD_H

#include <stddef.h>

#include <string>

#include "config/config_files.h"
#include "config/deploy_config.h"
#include "deploy/deploy_request.h"
#include "records/state_directory.h"

// attempt_of returns the failed attempt, now, with |line|, on the keyset of
// |config| of the configuration |config_name| that |request| asked for; a
// deployment that publishes marks its attempt so itself.
Attempt attempt_of(const DeployRequest &request, const char *config_name,
                   const DeployConfig &config, const char *line);

// write_attempt_record writes the record of |attempt| into |request|'s state
// directory. It returns 1, or 0 with why, one line without a newline, in
// |why| of |why_len| bytes.
int write_attempt_record(const DeployRequest &request, const Attempt &attempt, char *why,
                         size_t why_len);

// record_missing_line writes the line that says the record of the
// configuration |name| cannot be written for |why|, "NAME: the record of this
// attempt cannot be written: WHY", into |out| of |out_len| bytes.
void record_missing_line(const std::string &name, const char *why, char *out, size_t out_len);

// note_attempt logs a failed attempt with |line| of the configuration
// |config_name| that no deployment took up, and records it when |config| is
// known (not null). A test run leaves neither. It returns 1, or 0 with
// record_missing_line's line in |err|.
int note_attempt(const DeployRequest &request, const char *config_name, const DeployConfig *config,
                 const char *line, char *err, size_t err_len);

// note_failure_of_all notes a failed attempt with |line| for each of
// |files|, for a failure that stopped the run before any keyset's
// deployment. It returns 1, or 0 with the first line in |err|.
int note_failure_of_all(const DeployRequest &request, const ConfigFiles &files, const char *line,
                        char *err, size_t err_len);

#endif  // KARNOVELT_DEPLOY_ATTEMPT_RECORD_H
