// SPDX-License-Identifier: Apache-2.0
#include "deploy/deploy_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/fd.h"
#include "os/files.h"
#include "publish/staging.h"

namespace {

constexpr char kPrivatePrefix[] = ".karnovelt-deploy-";
constexpr int kPrivateRandomBytes = 16;
// How often a private directory is made again when another run removed it
// before it was locked.
constexpr int kMakeTries = 3;
static_assert(sizeof(kPrivatePrefix) + size_t{2} * kPrivateRandomBytes <= kPrivateNameSize);

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// each_name calls |visit| with each name in the directory |dir_fd| but "."
// and "..", read with getdents64 into a buffer on the stack, until |visit|
// returns false. It returns false when |visit| did or the directory could not
// be read to its end.
template <typename Visit>
bool each_name(int dir_fd, Visit visit) {
  alignas(LinuxDirent64) char buffer[4096];
  lseek(dir_fd, 0, SEEK_SET);
  long n;
  while ((n = syscall(SYS_getdents64, dir_fd, buffer, sizeof(buffer))) > 0) {
    for (long offset = 0; offset < n;) {
      const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + offset);
      offset += entry->d_reclen;
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
          !visit(entry->d_name)) {
        return false;
      }
    }
  }
  return n == 0;
}

void remove_entries(int dir_fd, int depth);

// remove_entry removes |name| in |dir_fd|: a file or link at once, a
// directory once emptied when |depth| allows. It reports whether it did.
bool remove_entry(int dir_fd, const char *name, int depth) {
  if (unlinkat(dir_fd, name, 0) == 0) {
    return true;
  }
  UniqueFd inner(
      depth > 0 ? openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                : -1);
  struct stat status;
  if (inner.valid() && fstat(inner.get(), &status) == 0 && S_ISDIR(status.st_mode)) {
    remove_entries(inner.get(), depth - 1);
  }
  inner.reset();
  return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

// remove_entries removes every name in the directory |dir_fd|; a directory
// among them is emptied the same way first when |depth| allows.
void remove_entries(int dir_fd, int depth) {
  bool removed = true;
  // Names are removed while the directory is read; it is read again until a
  // pass removes nothing.
  while (removed) {
    removed = false;
    each_name(dir_fd, [&](const char *name) {
      removed = remove_entry(dir_fd, name, depth) || removed;
      return true;
    });
  }
}

// is_own_directory reports whether |fd| is a directory of the effective
// user's with mode 0700.
bool is_own_directory(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & 07777) == 0700;
}

// is_regular_file reports whether |name| in |dir_fd| is a regular file.
bool is_regular_file(int dir_fd, const char *name) {
  struct stat status;
  return fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

// is_left_staging reports whether |name| in |dir_fd| is karnovelt's staging
// directory holding at most its keyset.
bool is_left_staging(int dir_fd, const char *name) {
  if (!is_staging_name(name)) {
    return false;
  }
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd.valid() && is_own_directory(fd.get()) && each_name(fd.get(), [&](const char *inner) {
           return strcmp(inner, kStagedKeysetName) == 0 && is_regular_file(fd.get(), inner);
         });
}

// remove_if_left_over removes the private directory |name| in |parent_fd|
// when no run holds it and it holds nothing but what a run leaves.
void remove_if_left_over(int parent_fd, const char *name) {
  UniqueFd fd(
      openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd.valid() || !is_own_directory(fd.get()) || flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      fstat(fd.get(), &status) != 0) {
    return;
  }
  int dir_fd = fd.get();
  if (!each_name(dir_fd, [dir_fd](const char *inner) {
        return ((strcmp(inner, kFreshKeysetName) == 0 || strcmp(inner, kPreviousKeysetName) == 0) &&
                is_regular_file(dir_fd, inner)) ||
               is_left_staging(dir_fd, inner);
      })) {
    return;
  }
  remove_entries(dir_fd, 1);
  remove_if_same(parent_fd, name, status.st_dev, status.st_ino, AT_REMOVEDIR);
}

}  // namespace

int make_deploy_directory(int parent_fd, PrivateDirectory *out_dir, char *err, size_t err_len) {
  for (int tries = 0; tries < kMakeTries; tries++) {
    init_private_directory(out_dir);
    if (random_name(kPrivatePrefix, kPrivateRandomBytes, out_dir->name, sizeof(out_dir->name)) !=
        1) {
      snprintf(err, err_len, "cannot draw random bytes for a private directory's name");
      return 0;
    }
    if (make_private_directory(parent_fd, out_dir) != 1 ||
        flock(out_dir->fd, LOCK_EX | LOCK_NB) != 0) {
      snprintf(err, err_len, "cannot make and pin a private directory of mode 0700 (%s)",
               strerror(errno));
      return 0;
    }
    // Another run may have taken the directory for a left-over one and
    // removed it between its making and its lock.
    struct stat pinned;
    if (fstat(out_dir->fd, &pinned) == 0 && pinned.st_nlink > 0) {
      return 1;
    }
    close(out_dir->fd);
    out_dir->fd = -1;
  }
  snprintf(err, err_len, "cannot keep a private directory of mode 0700");
  return 0;
}

void remove_leftover_directories(int parent_fd) {
  each_name(parent_fd, [parent_fd](const char *name) {
    if (is_random_name(name, kPrivatePrefix, kPrivateRandomBytes)) {
      remove_if_left_over(parent_fd, name);
    }
    return true;
  });
}

void remove_deploy_directory(int parent_fd, PrivateDirectory *dir) {
  if (dir->fd < 0) {
    return;
  }
  remove_entries(dir->fd, 1);
  remove_private_directory(parent_fd, dir);
}
