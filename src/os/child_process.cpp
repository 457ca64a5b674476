// SPDX-License-Identifier: Apache-2.0
#include "os/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// spawn_attributes gives a child an empty signal mask and every signal its
// default action: it inherits neither the held termination signals nor the
// ignored SIGPIPE and SIGXFSZ.
int spawn_attributes(posix_spawnattr_t *attr) {
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  return posix_spawnattr_setsigmask(attr, &empty) == 0 &&
                 posix_spawnattr_setsigdefault(attr, &all) == 0 &&
                 posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0
             ? 1
             : 0;
}

// spawn_actions lays out the child's descriptors: the passed directory, and
// when capturing, /dev/null as input and output and |err_fd| as standard
// error; every other one is closed.
int spawn_actions(const ChildLaunch &launch, int err_fd, posix_spawn_file_actions_t *actions) {
  if (launch.pass_fd >= 0 &&
      posix_spawn_file_actions_adddup2(actions, launch.pass_fd, kPassedFd) != 0) {
    return 0;
  }
  if (launch.captured != nullptr &&
      (posix_spawn_file_actions_adddup2(actions, err_fd, STDERR_FILENO) != 0 ||
       posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
       posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0)) {
    return 0;
  }
  // Descriptors that our own caller left open are not passed on either.
  int first_closed = launch.pass_fd >= 0 ? kPassedFd + 1 : STDERR_FILENO + 1;
  return posix_spawn_file_actions_addclosefrom_np(actions, first_closed) == 0 ? 1 : 0;
}

// spawn starts the child and returns its process id, or -1 with errno set.
pid_t spawn(const ChildLaunch &launch, int err_fd) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0) {
    return -1;
  }
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return -1;
  }
  pid_t pid = -1;
  int error = EINVAL;
  if (spawn_attributes(&attr) == 1 && spawn_actions(launch, err_fd, &actions) == 1) {
    error =
        posix_spawn(&pid, launch.argv[0], &actions, &attr, const_cast<char *const *>(launch.argv),
                    const_cast<char *const *>(launch.envp));
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

// capture reads |fd| to its end into |out| of |out_len| bytes; what does not
// fit is read and dropped.
void capture(int fd, char *out, size_t out_len) {
  size_t len = 0;
  char drop[512];
  for (;;) {
    bool room = len + 1 < out_len;
    ssize_t n = room ? read(fd, out + len, out_len - 1 - len) : read(fd, drop, sizeof(drop));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    if (room) {
      len += static_cast<size_t>(n);
    }
  }
  out[len] = '\0';
}

}  // namespace

int run_child(const ChildLaunch &launch, int *out_wait_status) {
  int pipe_fds[2] = {-1, -1};
  if (launch.captured != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return 0;
  }
  pid_t pid = spawn(launch, pipe_fds[1]);
  int error = errno;
  if (pipe_fds[1] >= 0) {
    close(pipe_fds[1]);
  }
  if (pid > 0 && launch.captured != nullptr) {
    capture(pipe_fds[0], launch.captured, launch.captured_len);
  }
  if (pipe_fds[0] >= 0) {
    close(pipe_fds[0]);
  }
  if (pid < 0) {
    errno = error;
    return 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return 0;
    }
  }
  *out_wait_status = status;
  return 1;
}

void signal_name(int number, char *out, size_t out_len) {
  const char *abbreviation = sigabbrev_np(number);
  if (abbreviation != nullptr) {
    snprintf(out, out_len, "SIG%s", abbreviation);
  } else {
    snprintf(out, out_len, "signal %d", number);
  }
}

void describe_status(int wait_status, char *out, size_t out_len) {
  if (WIFSIGNALED(wait_status)) {
    char name[32];
    signal_name(WTERMSIG(wait_status), name, sizeof(name));
    snprintf(out, out_len, "was ended by %s", name);
  } else {
    snprintf(out, out_len, "exited with status %d", WEXITSTATUS(wait_status));
  }
}
