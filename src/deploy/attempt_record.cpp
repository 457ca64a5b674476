// SPDX-License-Identifier: Apache-2.0
#include "deploy/attempt_record.h"

#include <stdio.h>
#include <time.h>

#include "deploy/journal.h"

// Leaves the trace of a failed deployment: a log line and, when the configuration can be read, a
// record in the request's state directory. note_failure_of_all reads each listed configuration and
// hands it to note_attempt, which logs the attempt and then writes its record.
Attempt attempt_of(const DeployRequest &request, const char *config_name,
                   const DeployConfig &config, const char *line) {
  Attempt attempt;
  attempt.name = config_name;
  attempt.keyset = config.keyset;
  attempt.label = config.label;
  attempt.key = request.key_path;
  attempt.cert = request.cert_path;
  attempt.time = time(nullptr);
  attempt.line = line;
  return attempt;
}

int write_attempt_record(const DeployRequest &request, const Attempt &attempt, char *why,
                         size_t why_len) {
  return record_attempt(request.state_dir.c_str(), attempt, why, why_len);
}

void record_missing_line(const std::string &name, const char *why, char *out, size_t out_len) {
  snprintf(out, out_len, "%s: the record of this attempt cannot be written: %s", name.c_str(), why);
}

int note_attempt(const DeployRequest &request, const char *config_name, const DeployConfig *config,
                 const char *line, char *err, size_t err_len) {
  // A test run counts as success, so callers need no case of their own for it.
  if (request.test) {
    return 1;
  }
  // Without a configuration the keyset and label are unknown, so the attempt is only logged.
  if (config == nullptr) {
    Attempt refused;
    refused.name = config_name;
    refused.line = line;
    log_attempt(refused);
    return 1;
  }
  Attempt attempt = attempt_of(request, config_name, *config, line);
  // Logging comes first, so the log call is made even when the record cannot be written.
  log_attempt(attempt);
  char why[1024];
  if (write_attempt_record(request, attempt, why, sizeof(why)) != 1) {
    record_missing_line(attempt.name, why, err, err_len);
    return 0;
  }
  return 1;
}

int note_failure_of_all(const DeployRequest &request, const ConfigFiles &files, const char *line,
                        char *err, size_t err_len) {
  int noted = 1;
  for (const ConfigFile &file : files.files) {
    DeployConfig config;
    char why[1024];
    bool read = read_deploy_config(file.dir_fd, file.file_name.c_str(), file.path.c_str(), &config,
                                   why, sizeof(why)) == FileStatus::ok;
    // An unreadable configuration is passed as null and noted with |line|; the reason from the
    // read is not reported.
    if (note_attempt(request, file.name.c_str(), read ? &config : nullptr, line, why,
                     sizeof(why)) != 1) {
      if (noted == 1) {
        // Only the first failure reaches |err|, but the loop goes on so that the remaining
        // configurations are noted too.
        snprintf(err, err_len, "%s", why);
      }
      noted = 0;
    }
  }
  return noted;
}
