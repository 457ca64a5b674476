// SPDX-License-Identifier: Apache-2.0
#include "deploy/deployment.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "deploy/attempt_record.h"
#include "deploy/deploy_directory.h"
#include "deploy/keyset_lock.h"
#include "os/child_process.h"
#include "os/digest.h"
#include "os/files.h"
#include "os/process.h"
#include "publish/directory.h"
#include "publish/publication.h"
#include "records/record.h"
#include "records/unrecorded.h"

namespace {

constexpr char kPrefix[] = "karnovelt-deploy: ";
constexpr char kReloadPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// KeysetRun is one keyset's deployment: what is made ready before anything
// is touched, and what the run holds.
struct KeysetRun {
  Deployment *deployment;
  const DeployConfig *config;
  const char *config_name;
  KeysetOutcome *out;
  std::string dir_path;
  std::string base;
  std::string out_path;
  std::string cert_path;
  std::vector<const char *> karnovelt_argv;
  std::vector<std::string> reload_env_strings;
  std::vector<const char *> reload_env;
  UniqueFd dir_fd;
  UniqueFd lock_fd;
  PrivateDirectory private_dir;
  UniqueFd fresh_fd;  // the sealed keyset, open from its seal to its record
  struct stat fresh = {};
  char fresh_sha256[kSha256HexSize] = {};
  char captured[kLineSize] = {};
};

// say writes the outcome's line: the prefix and the message.
// A printf-style function, its format checked by the attribute.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 3, 4))) int say(KeysetRun *run, bool success, const char *format,
                                              ...) {
  size_t prefix_len = sizeof(kPrefix) - 1;
  memcpy(run->out->line, kPrefix, prefix_len);
  va_list args;
  va_start(args, format);
  vsnprintf(run->out->line + prefix_len, sizeof(run->out->line) - prefix_len, format, args);
  va_end(args);
  run->out->to_stdout = success;
  return success ? 1 : 0;
}

// prepare splits the keyset's path and builds the converter's command line
// and the reload's environment.
void prepare(KeysetRun *run) {
  const DeployConfig &config = *run->config;
  const DeployRequest &request = run->deployment->request;
  size_t slash = config.keyset.rfind('/');
  run->dir_path = slash == 0 ? "/" : config.keyset.substr(0, slash);
  run->base = config.keyset.substr(slash + 1);
  // karnovelt gets the private directory as its descriptor kPassedFd and
  // writes through it: no name it is given can lead anywhere else. It reads
  // the chain from the sealed copy this run read, as kPassedFd + 1.
  run->out_path = "/proc/self/fd/" + std::to_string(kPassedFd) + "/" + kFreshKeysetName;
  run->cert_path = "/proc/self/fd/" + std::to_string(kPassedFd + 1);
  run->karnovelt_argv = {
      run->deployment->karnovelt, "--key",           request.key_path.c_str(),    "--cert",
      run->cert_path.c_str(),     "--out",           run->out_path.c_str(),       "--label",
      config.label.c_str(),       "--password-file", config.password_file.c_str()};
  if (!config.library.empty()) {
    run->karnovelt_argv.insert(run->karnovelt_argv.end(), {"--library", config.library.c_str()});
  }
  run->karnovelt_argv.push_back(nullptr);
  run->reload_env_strings = {kReloadPath, "RENEWED_LINEAGE=" + request.lineage,
                             "KARNOVELT_KEYSET=" + config.keyset};
  if (!request.domains.empty()) {
    run->reload_env_strings.push_back("RENEWED_DOMAINS=" + request.domains);
  }
  for (const std::string &entry : run->reload_env_strings) {
    run->reload_env.push_back(entry.c_str());
  }
  run->reload_env.push_back(nullptr);
}

// open_keyset_directory opens the keyset's directory once every directory
// on its way has passed open_trusted.
int open_keyset_directory(KeysetRun *run) {
  char err[kLineSize];
  run->dir_fd.reset(open_trusted_directory(run->dir_path.c_str(), geteuid(), err, sizeof(err)));
  return run->dir_fd.valid() ? 1 : say(run, false, "%s; nothing was run", err);
}

// check_library holds the library that karnovelt is to load as root to the
// same rule as the keyset's directory.
int check_library(KeysetRun *run) {
  const std::string &library = run->config->library;
  if (library.empty()) {
    return 1;
  }
  char err[kLineSize];
  UniqueFd fd(open_trusted_regular(library.c_str(), geteuid(), err, sizeof(err)));
  return fd.valid() ? 1 : say(run, false, "%s; nothing was run", err);
}

// take_lock holds the termination signals, unless an earlier keyset of the
// run holds them already, and waits for the keyset's lock.
int take_lock(KeysetRun *run) {
  Deployment *deployment = run->deployment;
  if (!deployment->signals_held) {
    if (hold_signals(&deployment->signal_mask) != 1) {
      return say(run, false, "cannot hold the termination signals; %s is unchanged",
                 run->config->keyset.c_str());
    }
    deployment->signals_held = true;
  }
  char err[kLineSize];
  KeysetLock lock;
  LockStatus status = lock_keyset(deployment->lock_dir.get(), run->config->keyset.c_str(),
                                  run->config->lock_timeout, &lock, err, sizeof(err));
  run->lock_fd = std::move(lock.fd);
  run->out->signal = lock.signal;
  return status == LockStatus::locked ? 1 : say(run, false, "%s", err);
}

// take_signal takes a termination signal that is waiting, and returns its
// number, or 0 when none is.
int take_signal() {
  sigset_t signals;
  termination_signals(&signals);
  const struct timespec no_wait = {0, 0};
  int number = sigtimedwait(&signals, nullptr, &no_wait);
  return number > 0 ? number : 0;
}

// stop_on_signal takes a termination signal that arrived meanwhile, so that
// the keyset is not replaced after the caller asked the run to stop.
int stop_on_signal(KeysetRun *run) {
  int number = take_signal();
  if (number == 0) {
    return 1;
  }
  run->out->signal = number;
  char name[32];
  signal_name(number, name, sizeof(name));
  return say(run, false, "stopped by %s before %s was replaced; it is unchanged", name,
             run->config->keyset.c_str());
}

// convert runs karnovelt into the private directory. When it fails, the
// line is karnovelt's own after the configuration's name and the keyset, or
// one of ours when it said nothing.
int convert(KeysetRun *run) {
  const char *keyset = run->config->keyset.c_str();
  char err[kLineSize];
  // What runs killed in this directory left goes first, under the lock; a
  // test run changes nothing.
  if (!run->deployment->request.test) {
    remove_leftover_directories(run->dir_fd.get());
  }
  if (make_deploy_directory(run->dir_fd.get(), &run->private_dir, err, sizeof(err)) != 1) {
    return say(run, false, "%s: %s; it is unchanged", keyset, err);
  }
  static const char *const kNoEnvironment[] = {nullptr};
  ChildLaunch launch;
  launch.argv = run->karnovelt_argv.data();
  launch.envp = kNoEnvironment;
  launch.pass_fds[0] = run->private_dir.fd;
  launch.pass_fds[1] = run->deployment->chain.sealed.get();
  launch.captured = run->captured;
  launch.captured_len = sizeof(run->captured);
  int status = 0;
  if (run_child(launch, &status) != 1) {
    return say(run, false, "cannot run %s (%s); %s is unchanged", run->deployment->karnovelt,
               strerror(errno), keyset);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return 1;
  }
  size_t len = strlen(run->captured);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2 && len > 0) {
    if (run->captured[len - 1] == '\n') {
      run->captured[len - 1] = '\0';
    }
    return say(run, false, "%s: %s: %s", run->config_name, keyset, run->captured);
  }
  char how[64];
  describe_status(status, how, sizeof(how));
  bool silent = WIFEXITED(status) && len == 0;
  return say(run, false, "karnovelt %s%s; %s is unchanged", how, silent ? " without a word" : "",
             keyset);
}

// seal checks that the private directory's one name is the single-link
// file of ours that karnovelt made, gives it the configured owner and mode,
// syncs and hashes it, and checks that the name still holds that file. The
// file stays open: the record describes what this descriptor read.
int seal(KeysetRun *run) {
  const DeployConfig &config = *run->config;
  struct stat before;
  run->fresh_fd.reset(open_regular(run->private_dir.fd, kFreshKeysetName, O_RDONLY, &before));
  int fd = run->fresh_fd.get();
  if (fd < 0 || before.st_nlink != 1 || before.st_uid != geteuid()) {
    return say(run, false,
               "the new keyset is not the single-link file karnovelt made; %s is "
               "unchanged",
               config.keyset.c_str());
  }
  const char *step = nullptr;
  if (config.has_owner && fchown(fd, config.owner_uid, config.owner_gid) != 0) {
    step = "set the owner of";
  } else if (fchmod(fd, config.mode) != 0) {
    step = "set the mode of";
  } else if (fsync(fd) != 0) {
    step = "sync";
  } else if (fstat(fd, &run->fresh) != 0) {
    step = "examine";
  } else if (sha256_fd_hex(fd, run->fresh_sha256) != 1) {
    step = "read";
  }
  if (step != nullptr) {
    return say(run, false, "cannot %s the new keyset (%s); %s is unchanged", step, strerror(errno),
               config.keyset.c_str());
  }
  struct stat after;
  if (fstatat(run->private_dir.fd, kFreshKeysetName, &after, AT_SYMLINK_NOFOLLOW) != 0 ||
      after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return say(run, false, "the new keyset was replaced while it was sealed; %s is unchanged",
               config.keyset.c_str());
  }
  return 1;
}

// commit renames the sealed keyset over the keyset and syncs the directory,
// unless a termination signal has come by the last look before the rename.
// When the directory cannot be synced, the previous keyset, kept by a
// second link, is put back.
int commit(KeysetRun *run) {
  const char *keyset = run->config->keyset.c_str();
  int private_fd = run->private_dir.fd;
  int dir_fd = run->dir_fd.get();
  bool kept = linkat(dir_fd, run->base.c_str(), private_fd, kPreviousKeysetName, 0) == 0;
  if (stop_on_signal(run) != 1) {
    return 0;
  }
  if (rename_checked(private_fd, kFreshKeysetName, &run->fresh, dir_fd, run->base.c_str()) != 1) {
    return say(run, false, "cannot rename the new keyset over %s (%s); it is unchanged", keyset,
               strerror(errno));
  }
  if (fsync(dir_fd) == 0) {
    run->out->published = true;
    return 1;
  }
  int error = errno;
  if (kept) {
    renameat(private_fd, kPreviousKeysetName, dir_fd, run->base.c_str());
  } else {
    remove_if_same(dir_fd, run->base.c_str(), run->fresh.st_dev, run->fresh.st_ino, 0);
  }
  return say(run, false, "cannot sync the directory of %s (%s); it is unchanged", keyset,
             strerror(error));
}

// write_record writes the attempt's record with the line as it stands; a
// failure leaves its line for the caller to print, and a later write that
// succeeds clears it. A published keyset whose record cannot be written is
// marked so beside it, for the check, until a record is written.
int write_record(KeysetRun *run) {
  KeysetOutcome *out = run->out;
  out->attempt.line = out->line;
  out->record_err[0] = '\0';
  char why[kLineSize];
  if (write_attempt_record(run->deployment->request, out->attempt, why, sizeof(why)) == 1) {
    if (out->published) {
      clear_unrecorded(run->dir_fd.get(), run->base.c_str());
    }
    return 1;
  }
  record_missing_line(out->attempt.name, why, out->record_err, sizeof(out->record_err));
  char time[kTimeTextSize];
  char ignored[kLineSize];
  if (out->published && format_time(out->attempt.time, time) == 1) {
    (void)mark_unrecorded(run->dir_fd.get(), run->base.c_str(), {time, run->fresh_sha256, why},
                          ignored, sizeof(ignored));
  }
  return 0;
}

// record_publication writes the record of the keyset just published: the
// sealed file's SHA-256 and the chain karnovelt was given, with its reload
// pending.
void record_publication(KeysetRun *run) {
  const DeployConfig &config = *run->config;
  say(run, true, "published %s for %s", config.keyset.c_str(), run->config_name);
  Attempt &attempt = run->out->attempt;
  attempt = attempt_of(run->deployment->request, run->config_name, config, run->out->line);
  attempt.published = true;
  attempt.keyset_published.keyset_sha256 = run->fresh_sha256;
  attempt.keyset_published.chain = run->deployment->chain.summary;
  attempt.keyset_published.reload =
      config.reload.empty() ? ReloadOutcome::none : ReloadOutcome::pending;
  (void)write_record(run);
}

// test_report says what a real run would have done with the sealed keyset.
int test_report(KeysetRun *run) {
  const struct passwd *pw = getpwuid(run->fresh.st_uid);
  const struct group *gr = getgrgid(run->fresh.st_gid);
  std::string owner = pw != nullptr ? pw->pw_name : std::to_string(run->fresh.st_uid);
  std::string group = gr != nullptr ? gr->gr_name : std::to_string(run->fresh.st_gid);
  const std::string &reload = run->config->reload;
  return say(run, true, "test of %s passed; would publish %s, owner %s:%s, mode %04o, reload: %s",
             run->config_name, run->config->keyset.c_str(), owner.c_str(), group.c_str(),
             static_cast<unsigned>(run->fresh.st_mode & 07777),
             reload.empty() ? "none" : reload.c_str());
}

// reload runs the configured command once the keyset is published, unless a
// termination signal came first; one that comes while it runs ends it, and
// so does the end of reload_timeout. A signal that is waiting is taken in
// either case, to end the run.
int reload(KeysetRun *run) {
  const DeployConfig &config = *run->config;
  const char *keyset = config.keyset.c_str();
  if (config.reload.empty()) {
    run->out->signal = take_signal();
    return 1;
  }
  char name[32];
  int number = take_signal();
  if (number != 0) {
    run->out->signal = number;
    signal_name(number, name, sizeof(name));
    return say(run, false, "published %s for %s; reload not run: stopped by %s", keyset,
               run->config_name, name);
  }
  const char *argv[] = {"/bin/sh", "-c", config.reload.c_str(), nullptr};
  ChildLaunch launch;
  launch.argv = argv;
  launch.envp = run->reload_env.data();
  ChildEnd end;
  if (run_watched_child(launch, config.reload_timeout, &end) != 1) {
    return say(run, false, "replaced %s, but cannot run reload (%s)", keyset, strerror(errno));
  }
  if (end.timed_out) {
    return say(run, false, "replaced %s, but reload timed out after %u second%s and was killed",
               keyset, config.reload_timeout, config.reload_timeout == 1 ? "" : "s");
  }
  if (end.signal != 0) {
    run->out->signal = end.signal;
    signal_name(end.signal, name, sizeof(name));
    return say(run, false, "published %s for %s; reload not finished: stopped by %s", keyset,
               run->config_name, name);
  }
  if (!WIFEXITED(end.wait_status) || WEXITSTATUS(end.wait_status) != 0) {
    char how[64];
    describe_status(end.wait_status, how, sizeof(how));
    return say(run, false, "replaced %s, but reload %s", keyset, how);
  }
  return 1;
}

// finish_publication removes the private directory, runs the reload and
// records its outcome: the other published fields are those written before
// it.
int finish_publication(KeysetRun *run) {
  remove_deploy_directory(run->dir_fd.get(), &run->private_dir);
  int reloaded = reload(run);
  ReloadOutcome &outcome = run->out->attempt.keyset_published.reload;
  if (outcome == ReloadOutcome::none) {
    return reloaded;
  }
  outcome = reloaded == 1 ? ReloadOutcome::done : ReloadOutcome::failed;
  return write_record(run) == 1 ? reloaded : 0;
}

// release removes what is left of the private directory and closes the
// keyset's directory and the lock; the signals stay held until finish_run.
void release(KeysetRun *run) {
  remove_deploy_directory(run->dir_fd.get(), &run->private_dir);
  run->fresh_fd.reset();
  run->dir_fd.reset();
  run->lock_fd.reset();
}

}  // namespace

int deploy_keyset(Deployment *deployment, const char *config_name, const DeployConfig &config,
                  KeysetOutcome *out) {
  *out = KeysetOutcome();
  KeysetRun run;
  run.deployment = deployment;
  run.config = &config;
  run.config_name = config_name;
  run.out = out;
  init_private_directory(&run.private_dir);
  prepare(&run);
  bool test = deployment->request.test;
  int ok = open_keyset_directory(&run) == 1 && check_library(&run) == 1 && take_lock(&run) == 1 &&
           stop_on_signal(&run) == 1 && convert(&run) == 1 && seal(&run) == 1 &&
           (test || commit(&run) == 1);
  if (test) {
    ok = ok == 1 ? test_report(&run) : 0;
  } else if (out->published) {
    record_publication(&run);
    ok = finish_publication(&run) == 1 && out->record_err[0] == '\0' ? 1 : 0;
  } else {
    out->attempt = attempt_of(deployment->request, config_name, config, out->line);
    (void)write_record(&run);
  }
  release(&run);
  return ok;
}

void finish_run(Deployment *deployment, int taken) {
  if (!deployment->signals_held) {
    return;
  }
  if (taken != 0) {
    signal(taken, SIG_DFL);
    raise(taken);
  }
  deployment->signals_held = false;
  (void)restore_signals(&deployment->signal_mask);
}
