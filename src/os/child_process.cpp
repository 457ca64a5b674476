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
#include <time.h>
#include <unistd.h>

#include "os/fd.h"
#include "os/process.h"

namespace {

// ChildIo is where a child's standard descriptors go: with |redirect|, input
// from /dev/null, output to |out_fd| (/dev/null when -1) and error to
// |err_fd|; without, the child shares this process's three.
struct ChildIo {
  bool redirect = false;
  int out_fd = -1;
  int err_fd = -1;
};

// spawn_attributes gives a child an empty signal mask and every signal its
// default action: it inherits neither the held termination signals nor the
// ignored SIGPIPE and SIGXFSZ. With |own_group| it leads a process group of
// its own.
int spawn_attributes(bool own_group, posix_spawnattr_t *attr) {
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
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

// spawn_actions lays out the child's descriptors: the passed ones and those
// of |io|; every other one is closed.
int spawn_actions(const PassedFds &passed, const ChildIo &io, posix_spawn_file_actions_t *actions) {
  for (int i = 0; i < passed.count; i++) {
    if (posix_spawn_file_actions_adddup2(actions, passed.copies[i].get(), kPassedFd + i) != 0) {
      return 0;
    }
  }
  if (io.redirect &&
      (posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
       (io.out_fd >= 0 ? posix_spawn_file_actions_adddup2(actions, io.out_fd, STDOUT_FILENO)
                       : posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null",
                                                          O_WRONLY, 0)) != 0 ||
       posix_spawn_file_actions_adddup2(actions, io.err_fd, STDERR_FILENO) != 0)) {
    return 0;
  }
  // Descriptors that our own caller left open are not passed on either.
  int first_closed = passed.count > 0 ? kPassedFd + passed.count : STDERR_FILENO + 1;
  return posix_spawn_file_actions_addclosefrom_np(actions, first_closed) == 0 ? 1 : 0;
}

// spawn starts the child and returns its process id, or -1 with errno set.
pid_t spawn(const ChildLaunch &launch, bool own_group, const ChildIo &io) {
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
  if (spawn_attributes(own_group, &attr) == 1 && spawn_actions(passed, io, &actions) == 1) {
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

long long now_milliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// OutputPipe is one of a watched child's two output pipes: the end this
// process reads, and the descriptor its bytes are copied to.
struct OutputPipe {
  UniqueFd read_end;
  UniqueFd write_end;  // the child's, closed once it is started
  int copy_to;
};

int open_pipe(OutputPipe *pipe_out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return 0;
  }
  pipe_out->read_end.reset(fds[0]);
  pipe_out->write_end.reset(fds[1]);
  // Only this process's end waits for nothing; the child writes as usual.
  return fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0 ? 1 : 0;
}

// copy_out copies what |pipe_in| holds now to its destination, and closes it
// at its end of file. A destination that takes nothing loses the bytes.
void copy_out(OutputPipe *pipe_in) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(pipe_in->read_end.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0) {
      pipe_in->read_end.reset();
    }
    if (n <= 0) {
      return;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t written = write(pipe_in->copy_to, chunk + done, static_cast<size_t>(n - done));
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        break;
      }
      done += written;
    }
  }
}

// Watch is one watched child: what its wait polls, in this order: its
// process, the termination signals and its two output pipes.
struct Watch {
  UniqueFd pid_fd;
  UniqueFd signal_fd;
  OutputPipe pipes[2];
};

// wait_once polls |watch| for at most |timeout_ms| (-1: no bound) and
// copies any output. It returns the number of pollfds ready, 0 when the time
// passed, or -1 with errno set.
int wait_once(Watch *watch, int timeout_ms, struct pollfd (&fds)[4]) {
  fds[0] = {watch->pid_fd.get(), POLLIN, 0};
  fds[1] = {watch->signal_fd.get(), POLLIN, 0};
  for (int i = 0; i < 2; i++) {
    fds[2 + i] = {watch->pipes[i].read_end.get(), POLLIN, 0};
  }
  int ready = poll(fds, 4, timeout_ms);
  if (ready < 0) {
    return errno == EINTR ? 1 : -1;
  }
  for (int i = 0; i < 2; i++) {
    if (fds[2 + i].revents != 0) {
      copy_out(&watch->pipes[i]);
    }
  }
  return ready;
}

// drain copies what the pipes still bring for at most kDrainMilliseconds,
// then closes them.
void drain(Watch *watch) {
  long long end = now_milliseconds() + kDrainMilliseconds;
  watch->pid_fd.reset();
  watch->signal_fd.reset();
  struct pollfd fds[4];
  for (long long left = kDrainMilliseconds;
       left > 0 && (watch->pipes[0].read_end.valid() || watch->pipes[1].read_end.valid());
       left = end - now_milliseconds()) {
    if (wait_once(watch, static_cast<int>(left), fds) <= 0) {
      break;
    }
  }
  watch->pipes[0].read_end.reset();
  watch->pipes[1].read_end.reset();
}

// follow waits for the child |pid| of |watch| until it exits, a
// termination signal comes or the deadline |end_ms| passes; |out| says
// which. It returns 1, or 0 with errno set.
int follow(Watch *watch, long long end_ms, ChildEnd *out) {
  struct pollfd fds[4];
  for (;;) {
    long long left = end_ms - now_milliseconds();
    if (left <= 0) {
      out->timed_out = true;
      return 1;
    }
    int ready = wait_once(watch, left > 1000000 ? 1000000 : static_cast<int>(left), fds);
    if (ready < 0) {
      return 0;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      struct signalfd_siginfo info;
      if (read(watch->signal_fd.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        out->signal = static_cast<int>(info.ssi_signo);
        return 1;
      }
    }
    if (fds[0].revents != 0) {
      return 1;
    }
  }
}

}  // namespace

int run_watched_child(const ChildLaunch &launch, unsigned timeout_seconds, ChildEnd *out) {
  *out = ChildEnd();
  long long end_ms = now_milliseconds() + static_cast<long long>(timeout_seconds) * 1000;
  sigset_t signals;
  termination_signals(&signals);
  Watch watch;
  watch.signal_fd.reset(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  watch.pipes[0].copy_to = STDOUT_FILENO;
  watch.pipes[1].copy_to = STDERR_FILENO;
  if (!watch.signal_fd.valid() || open_pipe(&watch.pipes[0]) != 1 ||
      open_pipe(&watch.pipes[1]) != 1) {
    return 0;
  }
  ChildIo io = {true, watch.pipes[0].write_end.get(), watch.pipes[1].write_end.get()};
  pid_t pid = spawn(launch, true, io);
  if (pid < 0) {
    return 0;
  }
  watch.pipes[0].write_end.reset();
  watch.pipes[1].write_end.reset();
  // Debian 12's C library declares pidfd_open without C linkage for C++.
  watch.pid_fd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!watch.pid_fd.valid() || follow(&watch, end_ms, out) != 1) {
    int error = errno;
    kill_group(pid, &out->wait_status);
    errno = error;
    return 0;
  }
  int reaped = 1;
  if (out->signal != 0 || out->timed_out) {
    kill_group(pid, &out->wait_status);
  } else {
    reaped = reap(pid, &out->wait_status);
  }
  drain(&watch);
  return reaped;
}

int run_child(const ChildLaunch &launch, int *out_wait_status) {
  OutputPipe captured;
  if (launch.captured != nullptr && open_pipe(&captured) != 1) {
    return 0;
  }
  ChildIo io = {launch.captured != nullptr, -1, captured.write_end.get()};
  pid_t pid = spawn(launch, false, io);
  int error = errno;
  captured.write_end.reset();
  if (pid > 0 && launch.captured != nullptr) {
    // The converter's standard error is read to its end, waiting.
    (void)fcntl(captured.read_end.get(), F_SETFL, 0);
    capture(captured.read_end.get(), launch.captured, launch.captured_len);
  }
  captured.read_end.reset();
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
