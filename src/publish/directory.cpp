// SPDX-License-Identifier: Apache-2.0
#include "publish/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "os/fd.h"

namespace {

constexpr size_t kDirectoryPartSize = 4096;

// is_empty reports whether the directory open at |fd|, read from its start,
// holds nothing but "." and "..". A directory that cannot be read is not.
bool is_empty(int fd) {
  alignas(struct dirent64) char entries[1024];
  for (;;) {
    ssize_t len = getdents64(fd, entries, sizeof(entries));
    if (len == 0) {
      return true;
    }
    if (len < 0) {
      return false;
    }
    for (ssize_t at = 0; at < len;) {
      const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        return false;
      }
      at += entry->d_reclen;
    }
  }
}

// pin opens |directory->name| in |parent_fd| without following a link and
// keeps the descriptor only if it is an empty directory of the effective
// user's with mode 0700: a directory that another account renamed in under
// the name fails, and so does one that a crashed run of the same user left.
int pin(int parent_fd, PrivateDirectory *directory) {
  UniqueFd fd(openat(parent_fd, directory->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != geteuid() || (status.st_mode & 0777) != 0700 || !is_empty(fd.get())) {
    return 0;
  }
  directory->fd = fd.release();
  directory->device = status.st_dev;
  directory->inode = status.st_ino;
  return 1;
}

}  // namespace

void init_private_directory(PrivateDirectory *directory) {
  memset(directory->name, 0, sizeof(directory->name));
  directory->created = false;
  directory->fd = -1;
  directory->device = 0;
  directory->inode = 0;
}

const char *last_component(const char *path) {
  const char *last_slash = strrchr(path, '/');
  return last_slash != nullptr ? last_slash + 1 : path;
}

int open_parent_directory(const char *path) {
  char directory[kDirectoryPartSize] = ".";
  size_t directory_len = static_cast<size_t>(last_component(path) - path);
  if (directory_len >= sizeof(directory)) {
    return -1;
  }
  if (directory_len != 0) {
    memcpy(directory, path, directory_len);
    directory[directory_len] = '\0';
  }
  return openat(AT_FDCWD, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int make_private_directory(int parent_fd, PrivateDirectory *directory) {
  // An existing name fails mkdirat too: the directory must be this process's own.
  if (mkdirat(parent_fd, directory->name, 0700) != 0) {
    return 0;
  }
  directory->created = true;
  return pin(parent_fd, directory);
}

int descriptor_path(const PrivateDirectory *directory, const char *name, char *out,
                    size_t out_len) {
  // The kernel's own /proc, looked at through the descriptor that is tested.
  UniqueFd proc_fd(openat(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!proc_fd.valid()) {
    return 0;
  }
  struct statfs file_system;
  char link[32];
  struct stat reached;
  bool leads_there = fstatfs(proc_fd.get(), &file_system) == 0 &&
                     file_system.f_type == PROC_SUPER_MAGIC &&
                     snprintf(link, sizeof(link), "self/fd/%d", directory->fd) > 0 &&
                     fstatat(proc_fd.get(), link, &reached, 0) == 0 && S_ISDIR(reached.st_mode) &&
                     reached.st_dev == directory->device && reached.st_ino == directory->inode;
  if (!leads_there) {
    return 0;
  }
  int len = snprintf(out, out_len, "/proc/self/fd/%d/%s", directory->fd, name);
  if (len < 0 || static_cast<size_t>(len) >= out_len) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int remove_if_same(int dir_fd, const char *name, dev_t device, ino_t inode, int flags) {
  struct stat status;
  if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_dev != device ||
      status.st_ino != inode) {
    return 0;
  }
  return unlinkat(dir_fd, name, flags) == 0 ? 1 : 0;
}

void remove_private_directory(int parent_fd, PrivateDirectory *directory) {
  if (!directory->created || directory->fd < 0) {
    return;
  }
  remove_if_same(parent_fd, directory->name, directory->device, directory->inode, AT_REMOVEDIR);
  close(directory->fd);
  directory->fd = -1;
}
