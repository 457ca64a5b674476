// SPDX-License-Identifier: Apache-2.0
#include "deploy/keyset_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "os/child_process.h"
#include "os/digest.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/process.h"

namespace {

// How often a held lock is tried again.
constexpr long long kRetryMilliseconds = 50;

// kLockNameSize is room for "keyset-", 64 hexadecimal digits, ".lock" and
// the NUL.
constexpr size_t kLockNameSize = 7 + 64 + 5 + 1;

// lock_name writes "keyset-", the SHA-256 of |keyset_path| in hexadecimal
// digits and ".lock" into |out|.
int lock_name(const char *keyset_path, char (&out)[kLockNameSize]) {
  char digest[kSha256HexSize];
  if (sha256_hex(keyset_path, strlen(keyset_path), digest) != 1) {
    return 0;
  }
  snprintf(out, sizeof(out), "keyset-%s.lock", digest);
  return 1;
}

// reopen_directory opens the directory that the O_PATH descriptor |path_fd|
// holds for reading, and checks that it is the effective user's and closed
// to group and others; |path| names it in messages.
int reopen_directory(int path_fd, const char *path, char *err, size_t err_len) {
  UniqueFd fd(openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0) {
    snprintf(err, err_len, "%s: cannot be opened (%s)", path, strerror(errno));
    return -1;
  }
  if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
    snprintf(err, err_len, "%s: refused: a lock directory must be uid %u's with mode 0700", path,
             static_cast<unsigned>(geteuid()));
    return -1;
  }
  return fd.release();
}

long long monotonic_milliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// wait_for_lock tries |fd|'s lock until |timeout| seconds have passed,
// sleeping in sigtimedwait so that a termination signal ends the wait, and
// stores how long it waited in |*out_waited_ms|.
LockStatus wait_for_lock(int fd, unsigned timeout, int *out_signal, long long *out_waited_ms) {
  sigset_t signals;
  termination_signals(&signals);
  long long start = monotonic_milliseconds();
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return LockStatus::locked;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return LockStatus::failed;
    }
    *out_waited_ms = monotonic_milliseconds() - start;
    long long left = static_cast<long long>(timeout) * 1000 - *out_waited_ms;
    if (left <= 0) {
      return LockStatus::timed_out;
    }
    long long pause_ms = left < kRetryMilliseconds ? left : kRetryMilliseconds;
    const struct timespec pause = {0, static_cast<long>(pause_ms) * 1000000};
    int number = sigtimedwait(&signals, nullptr, &pause);
    if (number > 0) {
      *out_signal = number;
      return LockStatus::signalled;
    }
  }
}

// open_lock_file opens, or creates, the lock file of |keyset_path| and
// checks it; it returns the descriptor, or -1 with one line in |err|.
int open_lock_file(int lock_dir_fd, const char *keyset_path, char *err, size_t err_len) {
  char name[kLockNameSize];
  if (lock_name(keyset_path, name) != 1) {
    snprintf(err, err_len, "cannot name the lock of %s", keyset_path);
    return -1;
  }
  UniqueFd fd(
      openat(lock_dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0) {
    snprintf(err, err_len, "cannot open the lock of %s (%s)", keyset_path, strerror(errno));
    return -1;
  }
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != geteuid() ||
      (status.st_mode & 077) != 0) {
    snprintf(err, err_len, "the lock of %s is not a file of one link that only uid %u may open",
             keyset_path, static_cast<unsigned>(geteuid()));
    return -1;
  }
  return fd.release();
}

}  // namespace

int open_lock_directory(const char *path, char *err, size_t err_len) {
  if (make_missing_directories(path, 0700, geteuid(), err, err_len) != 1) {
    return -1;
  }
  UniqueFd path_fd(open_trusted(path, geteuid(), err, err_len));
  return path_fd.valid() ? reopen_directory(path_fd.get(), path, err, err_len) : -1;
}

LockStatus lock_keyset(int lock_dir_fd, const char *keyset_path, unsigned timeout, KeysetLock *out,
                       char *err, size_t err_len) {
  UniqueFd fd(open_lock_file(lock_dir_fd, keyset_path, err, err_len));
  if (!fd.valid()) {
    return LockStatus::failed;
  }
  long long waited_ms = 0;
  LockStatus lock_status = wait_for_lock(fd.get(), timeout, &out->signal, &waited_ms);
  if (lock_status == LockStatus::locked) {
    out->fd = std::move(fd);
    return lock_status;
  }
  int error = errno;
  if (lock_status == LockStatus::timed_out) {
    snprintf(err, err_len,
             "%s is locked by another deployment; gave up after waiting %lld.%02lld seconds",
             keyset_path, waited_ms / 1000, waited_ms % 1000 / 10);
  } else if (lock_status == LockStatus::signalled) {
    char signal_text[32];
    signal_name(out->signal, signal_text, sizeof(signal_text));
    snprintf(err, err_len, "stopped by %s while waiting for the lock of %s; it is unchanged",
             signal_text, keyset_path);
  } else {
    snprintf(err, err_len, "cannot lock %s (%s)", keyset_path, strerror(error));
  }
  return lock_status;
}
