// SPDX-License-Identifier: Apache-2.0
#include "check/check_command.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "check/check.h"
#include "check/metrics.h"
#include "config/config_files.h"
#include "config/deploy_config.h"
#include "os/text.h"
#include "records/state_directory.h"

namespace {

// Turns one check request into a printed report, an optional textfile and an exit status. The
// names come from the request or, when it gives none, from the configuration directory; each is
// resolved to its configuration files, and those that can be read are checked against the records
// through one shared state descriptor. A name or file that cannot be used becomes a result of its
// own instead of ending the run. Repeats are dropped and the order is set only once the last name
// is done.
constexpr size_t kErrSize = 2048;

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
    out->push_back(unknown_result(printable(name), "not a configuration's name"));
    return;
  }
  // NAME.d/X is one of NAME's configurations.
  size_t slash = name.find('/');
  // Cuts ".d/X" off: in "web.d/a" the slash is at 5, so the first 3 characters, "web", name the
  // certificate.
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
      // A refused NAME.d stands for each of its configurations.
      if (slash != std::string::npos && file.name != name &&
          (file.refusal.empty() || name.compare(0, file.name.size() + 1, file.name + "/") != 0)) {
        // Asked for "web.d/a", this passes over "web" and "web.d/b" but keeps a refused "web.d",
        // since "web.d/" begins the name.
        continue;
      }
      CheckResult result;
      if (!file.refusal.empty()) {
        refused_configuration(file.name, file.refusal, &result);
        out->push_back(result);
        continue;
      }
      DeployConfig config;
      FileStatus read = read_deploy_config(file.dir_fd, file.file_name.c_str(), file.path.c_str(),
                                           &config, err, sizeof(err));
      if (read == FileStatus::ok) {
        CheckTarget target{file.name,      config.keyset,   config.label, config.password_file,
                           config.library, config.warn_days};
        check_keyset(state, request.proof, target, now, &result);
      } else {
        // A file can be listed and then be gone when it is read; err is used only for the other
        // failures.
        refused_configuration(
            file.name, read == FileStatus::missing ? file.path + ": vanished" : err, &result);
      }
      out->push_back(result);
    }
  }
  // The descriptors in the file entries are borrowed from files, so they are closed only after the
  // loop.
  close_config_files(&files);
  // Nothing was added, for example because NAME.d exists but holds no .conf file; the name must
  // still show up in the report.
  if (out->size() == before) {
    out->push_back(unknown_result(name, "not configured in " + request.config_dir));
  }
}

StateSource open_state(const std::string &state_dir) {
  StateSource state;
  char err[kErrSize];
  FileStatus status =
      open_state_directory(state_dir.c_str(), false, &state.dir_fd, err, sizeof(err));
  // A missing directory leaves both the descriptor and the refusal empty, which means no records
  // rather than an error.
  if (status == FileStatus::refused) {
    state.refusal = err;
  }
  return state;
}

}  // namespace

int run_check(const CheckRequest &request) {
  std::vector<std::string> names = request.names;
  char err[kErrSize];
  bool complete = true;
  if (names.empty() &&
      list_configured_names(request.config_dir.c_str(), &names, err, sizeof(err)) != 1) {
    fprintf(stderr, "karnovelt-deploy: %s\n", err);
    complete = false;
  }
  StateSource state = open_state(request.state_dir);
  // One clock reading serves every keyset, so all are judged against the same moment.
  time_t now = time(nullptr);
  std::vector<CheckResult> results;
  for (const std::string &name : names) {
    check_name(request, state, name, now, &results);
  }
  state.dir_fd.reset();
  drop_repeated(&results);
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
  // An incomplete run lifts OK or WARNING to UNKNOWN but leaves CRITICAL, which ranks worse
  // although its number is lower. With a refused configuration directory there are no results, so
  // OK becomes exit status 3.
  if (!complete && !worse(worst, KeysetState::unknown)) {
    worst = KeysetState::unknown;
  }
  return static_cast<int>(worst);
}
