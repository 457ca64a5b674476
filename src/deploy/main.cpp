// SPDX-License-Identifier: Apache-2.0
// karnovelt-deploy: deploys a renewed certificate's key and chain into every
// keyset configured for it, for certbot, lego, dehydrated or any caller.
// This file holds the run sequence alone; the parts live in their own files.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check/check_command.h"
#include "config/config_files.h"
#include "config/deploy_config.h"
#include "deploy/attempt_record.h"
#include "deploy/deploy_request.h"
#include "deploy/deployment.h"
#include "deploy/key_check.h"
#include "deploy/keyset_lock.h"
#include "install/installed_program.h"

namespace {

constexpr size_t kErrSize = 2048;

// fail writes the program's line of |message| and |suffix| on standard error
// and returns the failure status.
int fail(const char *message, const char *suffix = "") {
  fprintf(stderr, "karnovelt-deploy: %s%s\n", message, suffix);
  return 1;
}

// harden turns core dumps off, makes a closed pipe or a file-size limit fail
// a write instead of ending the process, and puts /dev/null on any of the
// three standard descriptors that the caller left closed, so that no file
// of ours becomes one of them.
int harden() {
  const struct rlimit no_core_dumps = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core_dumps) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 ||
      signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
    return 0;
  }
  umask(077);
  for (int fd = 0; fd < 3; fd++) {
    if (fcntl(fd, F_GETFD) < 0) {
      int null_fd = open("/dev/null", O_RDWR | O_NOCTTY | O_NONBLOCK);
      struct stat status;
      if (null_fd != fd || fstat(null_fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        return 0;
      }
    }
  }
  return 1;
}

// with_form returns the argument vector with |form| put in after argv[0]
// and a leading --test, for the hooks that stand for one form.
std::vector<char *> with_form(int argc, char **argv, const char *form) {
  std::vector<char *> args(argv, argv + argc);
  if (form[0] != '\0') {
    size_t at = argc > 1 && strcmp(argv[1], "--test") == 0 ? 2 : 1;
    args.insert(args.begin() + static_cast<long>(at), const_cast<char *>(form));
  }
  args.push_back(nullptr);
  return args;
}

// deploy_all deploys into each configuration in turn; it returns the exit
// status. A termination signal that stopped a deployment ends the run, with
// the signal, once its line is out.
int deploy_all(const Deployment &deployment, const ConfigFiles &files) {
  int status = 0;
  for (const ConfigFile &file : files.files) {
    DeployConfig config;
    char err[kErrSize];
    ConfigStatus read = ConfigStatus::refused;
    if (!file.refusal.empty()) {
      snprintf(err, sizeof(err), "%s", file.refusal.c_str());
    } else {
      read = read_deploy_config(file.dir_fd, file.file_name.c_str(), file.path.c_str(), &config,
                                err, sizeof(err));
    }
    if (read != ConfigStatus::ok) {
      char line[kErrSize + 64];
      if (read == ConfigStatus::missing) {
        snprintf(line, sizeof(line), "karnovelt-deploy: %s: vanished; nothing was run",
                 file.path.c_str());
      } else {
        snprintf(line, sizeof(line), "karnovelt-deploy: %s; nothing was run", err);
      }
      fprintf(stderr, "%s\n", line);
      status = 1;
      std::string ignored;  // no record is written without a keyset
      note_attempt(deployment.request, file.name.c_str(), nullptr, false, line, &ignored);
      continue;
    }
    KeysetOutcome outcome;
    if (deploy_keyset(deployment, file.name.c_str(), config, &outcome) != 0) {
      status = 1;
    }
    FILE *stream = outcome.to_stdout ? stdout : stderr;
    fprintf(stream, "%s\n", outcome.line);
    fflush(stream);
    std::string noted;
    if (note_attempt(deployment.request, file.name.c_str(), &config, outcome.published,
                     outcome.line, &noted) != 1) {
      status = fail(noted.c_str());
    }
    if (outcome.signal != 0) {
      signal(outcome.signal, SIG_DFL);
      raise(outcome.signal);
      return 1;
    }
  }
  return status;
}

// fail_all prints the line of a failure that stopped the run before any
// keyset's deployment, |message| and "; nothing was run", and notes it as
// the attempt of every configured keyset.
int fail_all(const DeployRequest &request, const ConfigFiles &files, const char *message) {
  char line[kErrSize + 64];
  snprintf(line, sizeof(line), "karnovelt-deploy: %s; nothing was run", message);
  fprintf(stderr, "%s\n", line);
  std::string err;
  if (note_failure_of_all(request, files, line, &err) != 1) {
    fail(err.c_str());
  }
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (harden() != 1) {
    return fail("cannot harden the process");
  }
  std::vector<char *> args = with_form(argc, argv, KARNOVELT_DEPLOY_FORM);
  Deployment deployment;
  char err[kErrSize];
  if (KARNOVELT_DEPLOY_FORM[0] == '\0' && is_check_request(argc, argv)) {
    CheckRequest check;
    if (read_check_request(argc, argv, &check, err, sizeof(err)) != 1) {
      fail(err);
      return 3;
    }
    return run_check(check);
  }
  switch (read_request(static_cast<int>(args.size()) - 1, args.data(), &deployment.request, err,
                       sizeof(err))) {
    case RequestStatus::help:
      fputs(kUsage, stdout);
      return 0;
    case RequestStatus::ignore:
      return 0;
    case RequestStatus::refused:
      return fail(err);
    case RequestStatus::deploy:
      break;
  }
  const DeployRequest &request = deployment.request;
  const char *config_dir = request.config_dir.c_str();
  const char *lock_dir = request.lock_dir.c_str();

  ConfigFiles files;
  int status = 1;
  char karnovelt[PATH_MAX];
  if (find_config_files(config_dir, request.name.c_str(), &files, err, sizeof(err)) == 1 &&
      files.files.empty()) {
    printf("karnovelt-deploy: no %s/%s.conf or %s/%s.d/*.conf; %s skipped\n", config_dir,
           request.name.c_str(), config_dir, request.name.c_str(), request.name.c_str());
    status = 0;
  } else if (!files.files.empty() && check_key_type(request, err, sizeof(err)) == 1 &&
             find_installed_program(InstallDir::bin, "karnovelt", karnovelt, sizeof(karnovelt), err,
                                    sizeof(err)) == 1 &&
             (deployment.lock_dir_fd = open_lock_directory(lock_dir, err, sizeof(err))) >= 0) {
    deployment.karnovelt = karnovelt;
    status = deploy_all(deployment, files);
    close(deployment.lock_dir_fd);
  } else {
    // Whichever step failed left its line in |err|.
    fail_all(request, files, err);
  }
  close_config_files(&files);
  return status;
}
