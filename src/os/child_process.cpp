// SPDX-License-Identifier: Apache-2.0
#include "os/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/fd.h"
#include "os/process.h"

namespace {

// spawn_attributes gives a child an empty signal mask and every signal its
// default action: it inherits neither the held termination signals nor the
// ignored SIGPIPE and SIGXFSZ.
int spawn_attributes(const ChildLaunch &launch, posix_spawnattr_t *attr) {
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return posix_spawnattr_setsigmask(attr, &empty) == 0 &&
                 posix_spawnattr_setsigdefault(attr, &all) == 0 &&
                 posix_spawnattr_setpgroup(attr, 0) == 0 &&
                 posix_spawnattr_setflags(attr, flags) == 0
             ? 1
             : 0;
}

// PassedFds holds copies of the descriptors to pass, numbered above every
// number they are passed under, so that no dup2 of the child's overwrites
// one still to be passed.
struct PassedFds {
  UniqueFd copies[kMaxPassedFds];
  int count = 0;
};

int copy_passed(const ChildLaunch &launch, PassedFds *out) {
  while (out->count < kMaxPassedFds && launch.pass_fds[out->count] >= 0) {
    int copy = fcntl(launch.pass_fds[out->count], F_DUPFD_CLOEXEC, kPassedFd + kMaxPassedFds);
    if (copy < 0) {
      return 0;
    }
    out->copies[out->count++].reset(copy);
  }
  return 1;
}

// spawn_actions lays out the child's descriptors: the passed ones, and when
// capturing, /dev/null as input and output and |err_fd| as standard error;
// every other one is closed.
int spawn_actions(const ChildLaunch &launch, const PassedFds &passed, int err_fd,
                  posix_spawn_file_actions_t *actions) {
  for (int i = 0; i < passed.count; i++) {
    if (posix_spawn_file_actions_adddup2(actions, passed.copies[i].get(), kPassedFd + i) != 0) {
      return 0;
    }
  }
  if (launch.captured != nullptr &&
      (posix_spawn_file_actions_adddup2(actions, err_fd, STDERR_FILENO) != 0 ||
       posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
       posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0)) {
    return 0;
  }
  // Descriptors that our own caller left open are not passed on either.
  int first_closed = passed.count > 0 ? kPassedFd + passed.count : STDERR_FILENO + 1;
  return posix_spawn_file_actions_addclosefrom_np(actions, first_closed) == 0 ? 1 : 0;
}

// spawn starts the child and returns its process id, or -1 with errno set.
pid_t spawn(const ChildLaunch &launch, int err_fd) {
  PassedFds passed;
  if (copy_passed(launch, &passed) != 1) {
    return -1;
  }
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
  if (spawn_attributes(launch, &attr) == 1 &&
      spawn_actions(launch, passed, err_fd, &actions) == 1) {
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

// reap waits for the child |pid| and stores its wait status.
int reap(pid_t pid, int *out_wait_status) {
  while (waitpid(pid, out_wait_status, 0) < 0) {
    if (errno != EINTR) {
      return 0;
    }
  }
  return 1;
}

// kill_group kills the process group that |pid| leads and reaps |pid|.
void kill_group(pid_t pid, int *out_wait_status) {
  (void)kill(-pid, SIGKILL);
  (void)reap(pid, out_wait_status);
}

// watch waits until the child behind |pid_fd| has exited or a termination
// signal can be read from |signal_fd|. It returns 1 with the signal's number
// in |*out_signal| (0 when the child exited first), or 0 with errno set.
int watch(int pid_fd, int signal_fd, int *out_signal) {
  struct pollfd fds[2] = {{pid_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return 0;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      struct signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        *out_signal = static_cast<int>(info.ssi_signo);
        return 1;
      }
    }
    if (fds[0].revents != 0) {
      *out_signal = 0;
      return 1;
    }
  }
}

}  // namespace

int run_watched_child(const ChildLaunch &launch, ChildEnd *out) {
  *out = ChildEnd();
  sigset_t signals;
  termination_signals(&signals);
  UniqueFd signal_fd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd.valid()) {
    return 0;
  }
  pid_t pid = spawn(launch, -1);
  if (pid < 0) {
    return 0;
  }
  // Debian 12's C library declares pidfd_open without C linkage for C++.
  UniqueFd pid_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  int error = errno;
  if (!pid_fd.valid() || watch(pid_fd.get(), signal_fd.get(), &out->signal) != 1) {
    error = pid_fd.valid() ? errno : error;
    kill_group(pid, &out->wait_status);
    errno = error;
    return 0;
  }
  if (out->signal != 0) {
    kill_group(pid, &out->wait_status);
    return 1;
  }
  return reap(pid, &out->wait_status);
}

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
  return reap(pid, out_wait_status);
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
