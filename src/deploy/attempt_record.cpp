// SPDX-License-Identifier: Apache-2.0
#include "deploy/attempt_record.h"

#include <time.h>

#include "deploy/journal.h"
#include "records/state_directory.h"

int note_attempt(const DeployRequest &request, const char *config_name, const DeployConfig *config,
                 bool published, const char *line, std::string *out_err) {
  if (request.test) {
    return 1;
  }
  Attempt attempt;
  attempt.name = config_name;
  attempt.key = request.key_path;
  attempt.cert = request.cert_path;
  attempt.time = time(nullptr);
  attempt.published = published;
  attempt.line = line;
  if (config != nullptr) {
    attempt.keyset = config->keyset;
    attempt.label = config->label;
  }
  log_attempt(attempt);
  if (config == nullptr) {
    return 1;
  }
  char why[1024];
  if (record_attempt(request.state_dir.c_str(), attempt, why, sizeof(why)) != 1) {
    *out_err = std::string(config_name) + ": the record of this attempt cannot be written: " + why;
    return 0;
  }
  return 1;
}

int note_failure_of_all(const DeployRequest &request, const ConfigFiles &files, const char *line,
                        std::string *out_err) {
  int noted = 1;
  for (const ConfigFile &file : files.files) {
    DeployConfig config;
    char why[1024];
    bool read = read_deploy_config(file.dir_fd, file.file_name.c_str(), file.path.c_str(), &config,
                                   why, sizeof(why)) == ConfigStatus::ok;
    std::string err;
    if (note_attempt(request, file.name.c_str(), read ? &config : nullptr, false, line, &err) !=
        1) {
      if (noted == 1) {
        *out_err = err;
      }
      noted = 0;
    }
  }
  return noted;
}
