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
#include <vector>

#include "deploy/deploy_directory.h"
#include "deploy/keyset_lock.h"
#include "os/child_process.h"
#include "os/files.h"
#include "os/process.h"
#include "publish/directory.h"
#include "publish/publication.h"

namespace {

constexpr char kPrefix[] = "karnovelt-deploy: ";
// The names in the private directory: the converter's output, and a second
// link to the keyset being replaced, kept until the new one is durable.
constexpr char kFreshName[] = "new.p15";
constexpr char kPreviousName[] = "previous.p15";
constexpr char kReloadPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// KeysetRun is one keyset's deployment: what is made ready before anything
// is touched, so that nothing is allocated from the conversion to the
// rename, and what the run holds.
struct KeysetRun {
  const Deployment *deployment;
  const DeployConfig *config;
  const char *config_name;
  KeysetOutcome *out;
  std::string dir_path;
  std::string base;
  std::string out_path;
  std::vector<const char *> karnovelt_argv;
  std::vector<std::string> reload_env_strings;
  std::vector<const char *> reload_env;
  int dir_fd = -1;
  int lock_fd = -1;
  PrivateDirectory private_dir;
  sigset_t signal_mask;
  bool signals_held = false;
  struct stat fresh = {};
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
  // writes through it: no name it is given can lead anywhere else.
  run->out_path = "/proc/self/fd/" + std::to_string(kPassedFd) + "/" + kFreshName;
  run->karnovelt_argv = {
      run->deployment->karnovelt, "--key",           request.key_path.c_str(),    "--cert",
      request.cert_path.c_str(),  "--out",           run->out_path.c_str(),       "--label",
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

// open_trusted_directory opens the keyset's directory once every directory
// on its way has passed open_trusted.
int open_trusted_directory(KeysetRun *run) {
  char err[kLineSize];
  int path_fd = open_trusted(run->dir_path.c_str(), geteuid(), err, sizeof(err));
  if (path_fd < 0) {
    return say(run, false, "%s; nothing was run", err);
  }
  run->dir_fd = openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  close(path_fd);
  struct stat status;
  if (run->dir_fd < 0 || fstat(run->dir_fd, &status) != 0) {
    return say(run, false, "%s: cannot be opened as a directory (%s); nothing was run",
               run->dir_path.c_str(), strerror(errno));
  }
  return 1;
}

// check_library holds the library that karnovelt is to load as root to the
// same rule as the keyset's directory.
int check_library(KeysetRun *run) {
  const std::string &library = run->config->library;
  if (library.empty()) {
    return 1;
  }
  char err[kLineSize];
  int fd = open_trusted(library.c_str(), geteuid(), err, sizeof(err));
  if (fd < 0) {
    return say(run, false, "%s; nothing was run", err);
  }
  struct stat status;
  int regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  close(fd);
  if (!regular) {
    return say(run, false, "%s: refused: not a regular file; nothing was run", library.c_str());
  }
  return 1;
}

// take_lock holds the termination signals and waits for the keyset's lock.
int take_lock(KeysetRun *run) {
  if (hold_signals(&run->signal_mask) != 1) {
    return say(run, false, "cannot hold the termination signals; %s is unchanged",
               run->config->keyset.c_str());
  }
  run->signals_held = true;
  char err[kLineSize];
  KeysetLock lock;
  LockStatus status = lock_keyset(run->deployment->lock_dir_fd, run->config->keyset.c_str(),
                                  run->config->lock_timeout, &lock, err, sizeof(err));
  run->lock_fd = lock.fd;
  run->out->signal = lock.signal;
  return status == LockStatus::locked ? 1 : say(run, false, "%s", err);
}

// convert runs karnovelt into the private directory. When it fails, the
// line is karnovelt's own, or one of ours when it said nothing.
int convert(KeysetRun *run) {
  char err[kLineSize];
  if (make_deploy_directory(run->dir_fd, &run->private_dir, err, sizeof(err)) != 1) {
    return say(run, false, "%s: %s; it is unchanged", run->config->keyset.c_str(), err);
  }
  static const char *const kNoEnvironment[] = {nullptr};
  ChildLaunch launch;
  launch.argv = run->karnovelt_argv.data();
  launch.envp = kNoEnvironment;
  launch.pass_fd = run->private_dir.fd;
  launch.captured = run->captured;
  launch.captured_len = sizeof(run->captured);
  int status = 0;
  if (run_child(launch, &status) != 1) {
    return say(run, false, "cannot run %s (%s); %s is unchanged", run->deployment->karnovelt,
               strerror(errno), run->config->keyset.c_str());
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return 1;
  }
  size_t len = strlen(run->captured);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2 && len > 0) {
    if (run->captured[len - 1] == '\n') {
      run->captured[len - 1] = '\0';
    }
    memcpy(run->out->line, run->captured, sizeof(run->out->line));
    run->out->to_stdout = false;
    return 0;
  }
  char how[64];
  describe_status(status, how, sizeof(how));
  bool silent = WIFEXITED(status) && len == 0;
  return say(run, false, "karnovelt %s%s; %s is unchanged", how, silent ? " without a word" : "",
             run->config->keyset.c_str());
}

// seal checks that the private directory's one name is the single-link
// file of ours that karnovelt made, gives it the configured owner and mode
// and syncs it, and checks that the name still holds that file.
int seal(KeysetRun *run) {
  const DeployConfig &config = *run->config;
  struct stat before;
  int fd = open_regular(run->private_dir.fd, kFreshName, O_RDONLY, &before);
  if (fd < 0 || before.st_nlink != 1 || before.st_uid != geteuid()) {
    if (fd >= 0) {
      close(fd);
    }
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
  }
  int error = errno;
  close(fd);
  if (step != nullptr) {
    return say(run, false, "cannot %s the new keyset (%s); %s is unchanged", step, strerror(error),
               config.keyset.c_str());
  }
  struct stat after;
  if (fstatat(run->private_dir.fd, kFreshName, &after, AT_SYMLINK_NOFOLLOW) != 0 ||
      after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return say(run, false, "the new keyset was replaced while it was sealed; %s is unchanged",
               config.keyset.c_str());
  }
  return 1;
}

// stop_on_signal takes a termination signal that arrived during the
// conversion, so that the keyset is not replaced after the caller asked the
// run to stop.
int stop_on_signal(KeysetRun *run) {
  sigset_t signals;
  termination_signals(&signals);
  const struct timespec no_wait = {0, 0};
  int number = sigtimedwait(&signals, nullptr, &no_wait);
  if (number <= 0) {
    return 1;
  }
  run->out->signal = number;
  char name[32];
  signal_name(number, name, sizeof(name));
  return say(run, false, "stopped by %s before %s was replaced; it is unchanged", name,
             run->config->keyset.c_str());
}

// commit renames the sealed keyset over the keyset and syncs the directory.
// When the directory cannot be synced, the previous keyset, kept by a
// second link, is put back.
int commit(KeysetRun *run) {
  const char *keyset = run->config->keyset.c_str();
  int private_fd = run->private_dir.fd;
  bool kept = linkat(run->dir_fd, run->base.c_str(), private_fd, kPreviousName, 0) == 0;
  if (rename_checked(private_fd, kFreshName, &run->fresh, run->dir_fd, run->base.c_str()) != 1) {
    return say(run, false, "cannot rename the new keyset over %s (%s); it is unchanged", keyset,
               strerror(errno));
  }
  if (fsync(run->dir_fd) == 0) {
    run->out->published = true;
    return 1;
  }
  int error = errno;
  if (kept) {
    renameat(private_fd, kPreviousName, run->dir_fd, run->base.c_str());
  } else {
    remove_if_same(run->dir_fd, run->base.c_str(), run->fresh.st_dev, run->fresh.st_ino, 0);
  }
  return say(run, false, "cannot sync the directory of %s (%s); it is unchanged", keyset,
             strerror(error));
}

// release removes the private directory, closes the keyset's directory and
// the lock, and lets the termination signals through again.
int release(KeysetRun *run) {
  if (run->private_dir.fd >= 0) {
    remove_deploy_directory(run->dir_fd, &run->private_dir);
  }
  if (run->dir_fd >= 0) {
    close(run->dir_fd);
    run->dir_fd = -1;
  }
  if (run->lock_fd >= 0) {
    close(run->lock_fd);
    run->lock_fd = -1;
  }
  if (run->signals_held) {
    run->signals_held = false;
    return restore_signals(&run->signal_mask);
  }
  return 1;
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

// reload runs the configured command once the keyset is published.
int reload(KeysetRun *run) {
  const DeployConfig &config = *run->config;
  if (!config.reload.empty()) {
    const char *argv[] = {"/bin/sh", "-c", config.reload.c_str(), nullptr};
    ChildLaunch launch;
    launch.argv = argv;
    launch.envp = run->reload_env.data();
    int status = 0;
    if (run_child(launch, &status) != 1) {
      return say(run, false, "replaced %s, but cannot run reload (%s)", config.keyset.c_str(),
                 strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      char how[64];
      describe_status(status, how, sizeof(how));
      return say(run, false, "replaced %s, but reload %s", config.keyset.c_str(), how);
    }
  }
  return say(run, true, "published %s for %s", config.keyset.c_str(), run->config_name);
}

}  // namespace

int deploy_keyset(const Deployment &deployment, const char *config_name, const DeployConfig &config,
                  KeysetOutcome *out) {
  *out = KeysetOutcome();
  KeysetRun run;
  run.deployment = &deployment;
  run.config = &config;
  run.config_name = config_name;
  run.out = out;
  prepare(&run);
  bool test = deployment.request.test;
  int ok = open_trusted_directory(&run) == 1 && check_library(&run) == 1 && take_lock(&run) == 1 &&
           convert(&run) == 1 && seal(&run) == 1 && (test || stop_on_signal(&run) == 1) &&
           (test || commit(&run) == 1);
  if (release(&run) != 1 && ok == 1) {
    ok = say(&run, false, "cannot let the termination signals through again after %s",
             test ? "the test" : "the rename");
  }
  if (ok == 1) {
    ok = test ? test_report(&run) : reload(&run);
  }
  return ok == 1 ? 0 : 1;
}
