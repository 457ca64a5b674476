// SPDX-License-Identifier: Apache-2.0
#include "publish/publication.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// same_file reports whether |name| in |dir_fd|, not followed if a link, is
// the file |*expected|.
bool same_file(int dir_fd, const char *name, const struct stat *expected) {
  struct stat status;
  return fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         status.st_dev == expected->st_dev && status.st_ino == expected->st_ino;
}

}  // namespace

int sync_file(int dir_fd, const char *name, struct stat *out_status) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  int ok = fstat(fd, out_status) == 0 && S_ISREG(out_status->st_mode) && fsync(fd) == 0 ? 1 : 0;
  close(fd);
  return ok;
}

int link_without_replacing(int from_dir_fd, const char *name, const struct stat *staged,
                           int to_dir_fd, const char *to_name) {
  if (linkat(from_dir_fd, name, to_dir_fd, to_name, 0) == 0) {
    return 1;
  }
  // A file system may make the link and report it as failed (NFS answers a
  // retried link with EEXIST). Whether the file is published is what the new
  // name now refers to, not what the call said.
  return same_file(to_dir_fd, to_name, staged) ? 1 : 0;
}

int rename_checked(int from_dir_fd, const char *name, const struct stat *expected, int to_dir_fd,
                   const char *to_name) {
  if (!same_file(from_dir_fd, name, expected)) {
    return 0;
  }
  if (renameat(from_dir_fd, name, to_dir_fd, to_name) == 0) {
    return 1;
  }
  // As for a link: a rename made but reported failed has put the file in
  // place, and only the new name tells.
  int error = errno;
  if (same_file(to_dir_fd, to_name, expected)) {
    return 1;
  }
  errno = error;
  return 0;
}
