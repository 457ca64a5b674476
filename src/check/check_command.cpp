// SPDX-License-Identifier: Apache-2.0
#include "check/check_command.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <set>

#include "check/check.h"
#include "check/metrics.h"
#include "config/config_files.h"
#include "config/deploy_config.h"
#include "deploy/deploy_request.h"
#include "records/state_directory.h"

namespace {

constexpr size_t kErrSize = 2048;

bool ends_with(const std::string &text, const char *suffix) {
  size_t len = strlen(suffix);
  return text.size() > len && text.compare(text.size() - len, len, suffix) == 0;
}

// configured_names lists the names that have a configuration in
// |config_dir|: NAME for NAME.conf and for NAME.d; none when the directory
// does not exist.
int configured_names(const std::string &config_dir, std::vector<std::string> *out, char *err,
                     size_t err_len) {
  DIR *dir = opendir(config_dir.c_str());
  // As for a deployment, a configuration directory that does not exist
  // configures nothing.
  if (dir == nullptr && errno == ENOENT) {
    out->clear();
    return 1;
  }
  if (dir == nullptr) {
    snprintf(err, err_len, "%s: cannot be read (%s)", config_dir.c_str(), strerror(errno));
    return 0;
  }
  std::set<std::string> names;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name[0] == '.') {
      continue;
    }
    if (ends_with(name, ".conf")) {
      names.insert(name.substr(0, name.size() - 5));
    } else if (ends_with(name, ".d") && entry->d_type == DT_DIR) {
      names.insert(name.substr(0, name.size() - 2));
    }
  }
  closedir(dir);
  out->assign(names.begin(), names.end());
  return 1;
}

CheckResult unknown_result(const std::string &name, const std::string &reason) {
  CheckResult result;
  result.name = name;
  result.state = KeysetState::unknown;
  result.reason = reason;
  return result;
}

// check_name checks every configuration of |name| (NAME, or only NAME.d/X)
// and appends the results.
void check_name(const CheckRequest &request, const StateSource &state, const std::string &name,
                time_t now, std::vector<CheckResult> *out) {
  if (!valid_record_name(name)) {
    out->push_back(unknown_result(name, "not a configuration's name"));
    return;
  }
  // NAME.d/X is one of NAME's configurations.
  size_t slash = name.find('/');
  std::string certificate = name.substr(0, slash == std::string::npos ? name.size() : slash - 2);
  ConfigFiles files;
  char err[kErrSize];
  size_t before = out->size();
  if (find_config_files(request.config_dir.c_str(), certificate.c_str(), &files, err,
                        sizeof(err)) != 1) {
    CheckResult refused;
    refused_configuration(name, err, &refused);
    out->push_back(refused);
  } else {
    for (const ConfigFile &file : files.files) {
      if (slash != std::string::npos && file.name != name) {
        continue;
      }
      DeployConfig config;
      ConfigStatus read = read_deploy_config(file.dir_fd, file.file_name.c_str(), file.path.c_str(),
                                             &config, err, sizeof(err));
      CheckResult result;
      if (read == ConfigStatus::ok) {
        CheckTarget target{file.name,      config.keyset,   config.label, config.password_file,
                           config.library, config.warn_days};
        check_keyset(state, request.proof, target, now, &result);
      } else {
        refused_configuration(
            file.name, read == ConfigStatus::missing ? file.path + ": vanished" : err, &result);
      }
      out->push_back(result);
    }
  }
  close_config_files(&files);
  if (out->size() == before) {
    out->push_back(unknown_result(name, "not configured in " + request.config_dir));
  }
}

StateSource open_state() {
  StateSource state;
  char err[kErrSize];
  StateStatus status =
      open_state_directory(state_directory_path(), false, &state.dir_fd, err, sizeof(err));
  if (status == StateStatus::refused) {
    state.refusal = err;
  }
  return state;
}

}  // namespace

bool is_check_request(int argc, char **argv) { return argc > 1 && strcmp(argv[1], "--check") == 0; }

int read_check_request(int argc, char **argv, CheckRequest *out, char *err, size_t err_len) {
  CheckRequest request;
  int i = 2;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    if (strcmp(argv[i], "--json") == 0 && !request.json) {
      request.json = true;
    } else if (strcmp(argv[i], "--metrics") == 0 && request.metrics.empty() && i + 1 < argc &&
               argv[i + 1][0] != '\0') {
      request.metrics = argv[++i];
    } else {
      snprintf(err, err_len, "bad arguments; the forms are in karnovelt-deploy --help");
      return 0;
    }
  }
  request.names.assign(argv + i, argv + argc);
  const char *config_dir = getenv("KARNOVELT_DEPLOY_CONFIG_DIR");
  if (config_dir != nullptr && config_dir[0] != '/') {
    snprintf(err, err_len, "KARNOVELT_DEPLOY_CONFIG_DIR must be an absolute path");
    return 0;
  }
  request.config_dir = config_dir != nullptr ? config_dir : kDefaultConfigDir;
  *out = request;
  return 1;
}

int run_check(const CheckRequest &request) {
  std::vector<std::string> names = request.names;
  char err[kErrSize];
  bool complete = true;
  if (names.empty() && configured_names(request.config_dir, &names, err, sizeof(err)) != 1) {
    fprintf(stderr, "karnovelt-deploy: %s\n", err);
    complete = false;
  }
  StateSource state = open_state();
  time_t now = time(nullptr);
  std::vector<CheckResult> results;
  for (const std::string &name : names) {
    check_name(request, state, name, now, &results);
  }
  if (state.dir_fd >= 0) {
    close(state.dir_fd);
  }
  sort_worst_first(&results);
  std::string report = request.json ? check_json(results) : std::string();
  if (!request.json) {
    for (const CheckResult &result : results) {
      report += check_line(result);
    }
  }
  fputs(report.c_str(), stdout);
  fflush(stdout);
  if (!request.metrics.empty() &&
      write_metrics(request.metrics.c_str(), results, err, sizeof(err)) != 1) {
    fprintf(stderr, "karnovelt-deploy: %s\n", err);
    complete = false;
  }
  KeysetState worst = worst_state(results);
  if (!complete && !worse(worst, KeysetState::unknown)) {
    worst = KeysetState::unknown;
  }
  return static_cast<int>(worst);
}
