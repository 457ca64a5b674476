#include "deploy/attempt_record.h"

#include <stdio.h>
#include <time.h>

#include "monitor/journal.h"
#include "monitor/state_directory.h"

int note_attempt(const DeployRequest &request, const char *config_name, const DeployConfig *config,
                 bool published, const char *line, char *err, size_t err_len) {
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
  if (record_attempt(state_directory_path(), attempt, why, sizeof(why)) != 1) {
    snprintf(err, err_len, "%s: the record of this attempt cannot be written: %s", config_name,
             why);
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
                                   why, sizeof(why)) == ConfigStatus::ok;
    if (note_attempt(request, file.name.c_str(), read ? &config : nullptr, false, line,
                     noted == 1 ? err : why, noted == 1 ? err_len : sizeof(why)) != 1) {
      noted = 0;
    }
  }
  return noted;
}
