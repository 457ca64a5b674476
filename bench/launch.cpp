// SPDX-License-Identifier: Apache-2.0
// The benchmark's launcher. It removes the paths it is given, then starts
// PROGRAM with its arguments (no shell, no search of PATH), its standard
// input and output on /dev/null and its standard error the launcher's, waits
// for it, and prints one line: the wall time in seconds from just before the
// program is started until it has been waited for, and the program's peak
// resident set in KiB. Every timed run of every tool is started through it,
// so that both sides of a comparison get the same start, the same clean-up
// outside the timed part and the same measure.
//
//   launch [--remove PATH]... -- PROGRAM [ARG]...
//
// Exit status 0 when the program exited with status 0; 1 when it did not,
// could not be started, or a path could not be removed; 2 on bad usage.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Outcome {
  double seconds = 0;
  long peak_kib = 0;
  int wait_status = 0;
};

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr int kMaxRemove = 16;

// remove_paths removes each of the |count| paths that does exist. It returns
// 1, or 0 with the path that could not be removed in |*out_failed| and the
// reason in |*out_errno|.
int remove_paths(const char *const *paths, int count, const char **out_failed, int *out_errno) {
  for (int i = 0; i < count; i++) {
    if (unlink(paths[i]) != 0 && errno != ENOENT) {
      *out_failed = paths[i];
      *out_errno = errno;
      return 0;
    }
  }
  return 1;
}

// run_timed starts |argv| and waits for it. It returns 1 with |*out| filled,
// or 0 with the reason in |*out_errno| when the program could not be
// started or waited for.
int run_timed(char *const *argv, Outcome *out, int *out_errno) {
  posix_spawn_file_actions_t actions;
  if ((*out_errno = posix_spawn_file_actions_init(&actions)) != 0) {
    return 0;
  }
  int ok = (*out_errno = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                                          O_RDONLY, 0)) == 0 &&
           (*out_errno = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                                          O_WRONLY, 0)) == 0;
  pid_t pid = -1;
  double start = now();
  ok = ok && (*out_errno = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ)) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) {
    return 0;
  }
  struct rusage usage;
  pid_t waited;
  do {
    waited = wait4(pid, &out->wait_status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  out->seconds = now() - start;
  if (waited != pid) {
    *out_errno = errno;
    return 0;
  }
  out->peak_kib = usage.ru_maxrss;
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  const char *removed[kMaxRemove];
  int remove_count = 0;
  int arg = 1;
  while (arg + 1 < argc && strcmp(argv[arg], "--remove") == 0 && remove_count < kMaxRemove) {
    removed[remove_count++] = argv[arg + 1];
    arg += 2;
  }
  if (arg + 1 >= argc || strcmp(argv[arg], "--") != 0 || argv[arg + 1][0] != '/') {
    fprintf(stderr, "usage: launch [--remove PATH]... -- /ABSOLUTE/PROGRAM [ARG]...\n");
    return 2;
  }
  const char *failed = nullptr;
  int reason = 0;
  if (remove_paths(removed, remove_count, &failed, &reason) != 1) {
    fprintf(stderr, "launch: cannot remove %s: %s\n", failed, strerror(reason));
    return 1;
  }
  Outcome outcome;
  if (run_timed(&argv[arg + 1], &outcome, &reason) != 1) {
    fprintf(stderr, "launch: cannot run %s: %s\n", argv[arg + 1], strerror(reason));
    return 1;
  }
  if (!WIFEXITED(outcome.wait_status) || WEXITSTATUS(outcome.wait_status) != 0) {
    fprintf(stderr, "launch: %s ended with %s %d\n", argv[arg + 1],
            WIFEXITED(outcome.wait_status) ? "status" : "signal",
            WIFEXITED(outcome.wait_status) ? WEXITSTATUS(outcome.wait_status)
                                           : WTERMSIG(outcome.wait_status));
    return 1;
  }
  printf("%.6f %ld\n", outcome.seconds, outcome.peak_kib);
  return 0;
}
