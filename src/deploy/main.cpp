// SPDX-License-Identifier: Apache-2.0
// karnovelt-deploy: deploys a renewed certificate's key and chain into every
// keyset configured for it, for certbot, lego, dehydrated or any caller.
// This file holds the table of its verbs and the run sequence of a
// deployment; the parts live in their own files.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check/check_command.h"
#include "config/config_files.h"
#include "config/deploy_config.h"
#include "deploy/attempt_record.h"
#include "deploy/deploy_request.h"
#include "deploy/deployment.h"
#include "deploy/fingerprints.h"
#include "deploy/journal.h"
#include "deploy/keyset_lock.h"
#include "deploy/source_chain.h"
#include "install/installed_program.h"
#include "os/hardening.h"

namespace {

constexpr size_t kErrSize = 2048;

// fail writes the program's line of |message| and |suffix| on standard error
// and returns the failure status.
int fail(const char *message, const char *suffix = "") {
  fprintf(stderr, "karnovelt-deploy: %s%s\n", message, suffix);
  return 1;
}

// find_keyset_proof writes keyset-proof's path into |out|, or one line into
// |err|.
int find_keyset_proof(char (&out)[PATH_MAX], char (&err)[kErrSize]) {
  return find_installed_program(InstallDir::libexec, "keyset-proof", out, sizeof(out), err,
                                sizeof(err));
}

// print_fingerprints prints the fingerprints of the key and chain on the
// command line; it returns the exit status.
int print_fingerprints(int argc, char **argv) {
  FingerprintsRequest request;
  char err[kErrSize];
  char proof[PATH_MAX];
  std::string line;
  if (read_fingerprints_request(argc, argv, &request, err, sizeof(err)) != 1 ||
      find_keyset_proof(proof, err) != 1 ||
      fingerprints(request, proof, &line, err, sizeof(err)) != 1) {
    return fail(err);
  }
  if (fputs(line.c_str(), stdout) < 0 || fflush(stdout) != 0) {
    return fail("cannot write the fingerprints: ", strerror(errno));
  }
  return 0;
}

// check runs the check of the command line; it returns the exit status.
int check(int argc, char **argv) {
  CheckRequest request;
  char err[kErrSize];
  if (read_check_request(argc, argv, &request, err, sizeof(err)) != 1) {
    fail(err);
    return 3;
  }
  char proof[PATH_MAX];
  if (find_keyset_proof(proof, err) == 1) {
    request.proof.path = proof;
  } else {
    request.proof.missing = err;
  }
  return run_check(request);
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
// the signal, once its lines are out.
int deploy_all(Deployment *deployment, const ConfigFiles &files) {
  const DeployRequest &request = deployment->request;
  int status = 0;
  int taken = 0;
  for (const ConfigFile &file : files.files) {
    DeployConfig config;
    char err[kErrSize];
    FileStatus read = FileStatus::refused;
    if (!file.refusal.empty()) {
      snprintf(err, sizeof(err), "%s", file.refusal.c_str());
    } else {
      read = read_deploy_config(file.dir_fd, file.file_name.c_str(), file.path.c_str(), &config,
                                err, sizeof(err));
    }
    if (read != FileStatus::ok) {
      char line[kErrSize + 64];
      if (read == FileStatus::missing) {
        snprintf(line, sizeof(line), "karnovelt-deploy: %s: vanished; nothing was run",
                 file.path.c_str());
      } else {
        snprintf(line, sizeof(line), "karnovelt-deploy: %s; nothing was run", err);
      }
      fprintf(stderr, "%s\n", line);
      status = 1;
      // No record is written without a keyset.
      (void)note_attempt(request, file.name.c_str(), nullptr, line, err, sizeof(err));
      continue;
    }
    KeysetOutcome outcome;
    if (deploy_keyset(deployment, file.name.c_str(), config, &outcome) != 1) {
      status = 1;
    }
    FILE *stream = outcome.to_stdout ? stdout : stderr;
    fprintf(stream, "%s\n", outcome.line);
    fflush(stream);
    if (outcome.record_err[0] != '\0') {
      fail(outcome.record_err);
    }
    if (!request.test) {
      log_attempt(outcome.attempt);
    }
    if (outcome.signal != 0) {
      taken = outcome.signal;
      break;
    }
  }
  finish_run(deployment, taken);
  return taken != 0 ? 1 : status;
}

// fail_all prints the line of a failure that stopped the run before any
// keyset's deployment, |message| and "; nothing was run", and notes it as
// the attempt of every configured keyset.
int fail_all(const DeployRequest &request, const ConfigFiles &files, const char *message) {
  char line[kErrSize + 64];
  snprintf(line, sizeof(line), "karnovelt-deploy: %s; nothing was run", message);
  fprintf(stderr, "%s\n", line);
  char err[kErrSize];
  if (note_failure_of_all(request, files, line, err, sizeof(err)) != 1) {
    fail(err);
  }
  return 1;
}

// deploy runs a deployment's form of the command line, with the form this
// program stands for put in; it returns the exit status.
int deploy(int argc, char **argv) {
  std::vector<char *> args = with_form(argc, argv, KARNOVELT_DEPLOY_FORM);
  Deployment deployment;
  char err[kErrSize];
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
  } else if (!files.files.empty() &&
             read_source_chain(request, &deployment.chain, err, sizeof(err)) == 1 &&
             find_installed_program(InstallDir::bin, "karnovelt", karnovelt, sizeof(karnovelt), err,
                                    sizeof(err)) == 1 &&
             (deployment.lock_dir.reset(open_lock_directory(lock_dir, err, sizeof(err))),
              deployment.lock_dir.valid())) {
    deployment.karnovelt = karnovelt;
    status = deploy_all(&deployment, files);
  } else {
    // Whichever step failed left its line in |err|.
    fail_all(request, files, err);
  }
  close_config_files(&files);
  return status;
}

// A verb of karnovelt-deploy's own: the first word of its command line and
// what runs it; every other command line is a deployment's form.
struct Verb {
  const char *word;
  int (*run)(int argc, char **argv);
};

constexpr Verb kVerbs[] = {
    {"--check", check},
    {"--fingerprints", print_fingerprints},
};

}  // namespace

int main(int argc, char **argv) {
  if (harden_process(Hardening()) != 1) {
    return fail("cannot harden the process");
  }
  // The hooks stand for one form of deployment and take no verb.
  if (KARNOVELT_DEPLOY_FORM[0] == '\0' && argc > 1) {
    for (const Verb &verb : kVerbs) {
      if (strcmp(argv[1], verb.word) == 0) {
        return verb.run(argc, argv);
      }
    }
  }
  return deploy(argc, argv);
}
