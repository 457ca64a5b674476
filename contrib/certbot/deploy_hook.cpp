// certbot's deploy hook for karnovelt: converts the renewed lineage's key and
// chain into a fresh hidden name beside the configured keyset and renames it
// over the keyset, so that the keyset's path always holds a whole keyset.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hook_config.h"

extern char **environ;

namespace {

constexpr const char *kDefaultConfigDir = "/etc/karnovelt/deploy";

// Each run ends with one line: on standard output when it published or had
// nothing to do, on standard error when it failed. A failed conversion is
// reported by karnovelt's own line alone.
int fail(const std::string &message) {
  fprintf(stderr, "certbot-deploy-hook: %s\n", message.c_str());
  return 1;
}

// karnovelt_program returns the path of the karnovelt installed with this
// hook, from the hook's own location, or an empty string.
std::string karnovelt_program() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    return "";
  }
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + KARNOVELT_FROM_HOOK_DIR;
}

// run_program starts |argv| with the signal mask |child_mask| and, when
// |quiet|, standard output on /dev/null, and waits for it. Returns its wait
// status, or -1 with errno set when it could not be started.
int run_program(const std::vector<std::string> &argv, const sigset_t &child_mask, bool quiet) {
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &child_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int error = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    errno = error;
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) {
    return "was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// fresh_name returns a hidden name for the new keyset beside |base|, with 64
// random bits, or an empty string when no random bytes could be had.
std::string fresh_name(const std::string &base) {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    return "";
  }
  std::string name = "." + base + ".karnovelt-new-";
  for (unsigned char byte : bytes) {
    char hex[3];
    snprintf(hex, sizeof(hex), "%02x", byte);
    name += hex;
  }
  return name;
}

// The new keyset between its conversion and the rename: every step goes
// through the directory's descriptor, and no link is followed.
struct Swap {
  int dir_fd = -1;
  std::string dir;
  std::string base;
  std::string fresh;
  bool fresh_exists = false;

  ~Swap() {
    if (fresh_exists) {
      unlinkat(dir_fd, fresh.c_str(), 0);
    }
    if (dir_fd >= 0) {
      close(dir_fd);  // also releases the lock
    }
  }
  std::string fresh_path() const { return (dir == "/" ? "" : dir) + "/" + fresh; }
};

// prepare_swap opens and locks the directory of the configured keyset and
// draws the fresh name. Returns 0, or 1 after its one line of failure.
int prepare_swap(const HookConfig &config, Swap *swap) {
  size_t slash = config.keyset.rfind('/');
  swap->dir = slash == 0 ? "/" : config.keyset.substr(0, slash);
  swap->base = config.keyset.substr(slash + 1);
  swap->dir_fd = open(swap->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (swap->dir_fd < 0) {
    return fail("cannot open the keyset's directory " + swap->dir + " (" + strerror(errno) + ")");
  }
  // The lock is on the directory itself, so that it leaves nothing behind;
  // a second hook for the same keyset waits here for the first to finish.
  if (flock(swap->dir_fd, LOCK_EX) != 0) {
    return fail("cannot lock the keyset's directory " + swap->dir + " (" + strerror(errno) + ")");
  }
  swap->fresh = fresh_name(swap->base);
  if (swap->fresh.empty()) {
    return fail("cannot draw random bytes for the new keyset's name");
  }
  return 0;
}

// convert runs |karnovelt| on the lineage into the fresh name. Returns 0, or 1
// after the one line of failure (karnovelt's own when it refused).
int convert(const std::string &karnovelt, const HookConfig &config, const std::string &lineage,
            Swap *swap, const sigset_t &child_mask) {
  // karnovelt refuses an output name that exists, so the fresh name is ours
  // only once it has succeeded.
  std::vector<std::string> argv = {karnovelt,
                                   "--key",
                                   lineage + "/privkey.pem",
                                   "--cert",
                                   lineage + "/fullchain.pem",
                                   "--out",
                                   swap->fresh_path(),
                                   "--label",
                                   config.label,
                                   "--password-file",
                                   config.password_file};
  if (!config.library.empty()) {
    argv.insert(argv.end(), {"--library", config.library});
  }
  int status = run_program(argv, child_mask, true);
  if (status < 0) {
    return fail("cannot run " + karnovelt + " (" + strerror(errno) + ")");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    return 1;  // karnovelt has written its failure line
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(karnovelt + " " + describe_status(status));
  }
  swap->fresh_exists = true;
  return 0;
}

// seal_fresh checks that the fresh name is the file karnovelt made, gives it
// the configured owner and mode and syncs it. Returns 0, or 1 after its one
// line of failure.
int seal_fresh(const HookConfig &config, const Swap &swap) {
  int fd = openat(swap.dir_fd, swap.fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    if (fd >= 0) {
      close(fd);
    }
    return fail("the new keyset is not the single-link file karnovelt made; " + config.keyset +
                " is unchanged");
  }
  if ((config.has_owner && fchown(fd, config.owner_uid, config.owner_gid) != 0) ||
      fchmod(fd, config.mode) != 0) {
    int error = errno;
    close(fd);
    return fail("cannot set the owner and mode of the new keyset (" + std::string(strerror(error)) +
                "); " + config.keyset + " is unchanged");
  }
  int sync_result = fsync(fd);
  int sync_errno = errno;
  close(fd);
  if (sync_result != 0) {
    return fail("cannot sync the new keyset (" + std::string(strerror(sync_errno)) + "); " +
                config.keyset + " is unchanged");
  }
  return 0;
}

// publish converts the lineage into the configured keyset. Returns 0, or 1
// after its one line of failure; the previous keyset is then unchanged and
// nothing of this run is left beside it.
int publish(const HookConfig &config, const std::string &lineage, const sigset_t &child_mask) {
  std::string karnovelt = karnovelt_program();
  if (karnovelt.empty()) {
    return fail("cannot find the hook's own executable");
  }
  Swap swap;
  if (prepare_swap(config, &swap) != 0 ||
      convert(karnovelt, config, lineage, &swap, child_mask) != 0 ||
      seal_fresh(config, swap) != 0) {
    return 1;
  }
  if (renameat(swap.dir_fd, swap.fresh.c_str(), swap.dir_fd, swap.base.c_str()) != 0) {
    return fail("cannot rename the new keyset over " + config.keyset + " (" + strerror(errno) +
                "); it is unchanged");
  }
  swap.fresh_exists = false;
  if (fsync(swap.dir_fd) != 0) {
    return fail("replaced " + config.keyset + ", but cannot sync its directory (" +
                strerror(errno) + ")");
  }
  return 0;
}

}  // namespace

int main() {
  umask(077);
  const char *lineage_env = getenv("RENEWED_LINEAGE");
  if (lineage_env == nullptr || lineage_env[0] != '/') {
    return fail("RENEWED_LINEAGE must name the lineage's live directory by its absolute path");
  }
  std::string lineage = lineage_env;
  while (lineage.size() > 1 && lineage.back() == '/') {
    lineage.pop_back();
  }
  std::string name = lineage.substr(lineage.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    return fail("RENEWED_LINEAGE '" + lineage + "' names no lineage");
  }
  const char *dir_env = getenv("KARNOVELT_DEPLOY_CONFIG_DIR");
  std::string config_dir = dir_env != nullptr ? dir_env : kDefaultConfigDir;
  if (config_dir.empty() || config_dir[0] != '/') {
    return fail("KARNOVELT_DEPLOY_CONFIG_DIR must be an absolute path");
  }
  std::string config_path = config_dir + "/" + name + ".conf";

  HookConfig config;
  std::string error;
  switch (read_hook_config(config_path, &config, &error)) {
    case ConfigStatus::missing:
      printf("certbot-deploy-hook: no %s; lineage %s skipped\n", config_path.c_str(), name.c_str());
      return 0;
    case ConfigStatus::refused:
      return fail(error + "; nothing was run");
    case ConfigStatus::ok:
      break;
  }

  // Termination signals wait while a new keyset may lie beside the old one,
  // so that it is always removed; the programs started get the old mask.
  sigset_t held, child_mask;
  sigemptyset(&held);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    sigaddset(&held, sig);
  }
  sigprocmask(SIG_BLOCK, &held, &child_mask);
  int published = publish(config, lineage, child_mask);
  sigprocmask(SIG_SETMASK, &child_mask, nullptr);
  if (published != 0) {
    return published;
  }

  if (!config.reload.empty()) {
    int status = run_program({"/bin/sh", "-c", config.reload}, child_mask, false);
    if (status < 0) {
      return fail("replaced " + config.keyset + ", but cannot run reload (" + strerror(errno) +
                  ")");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return fail("replaced " + config.keyset + ", but reload " + describe_status(status));
    }
  }
  printf("certbot-deploy-hook: published %s for lineage %s\n", config.keyset.c_str(), name.c_str());
  return 0;
}
