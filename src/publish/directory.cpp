#include "publish/directory.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kDirectoryPartSize = 4096;

// pin opens |directory->name| in |parent_fd| without following a link and
// keeps the descriptor only if it is a directory of the effective user's with
// mode 0700: a directory that another account renamed in under the name fails.
int pin(int parent_fd, PrivateDirectory *directory) {
  int fd = openat(parent_fd, directory->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & 0777) != 0700) {
    close(fd);
    return 0;
  }
  directory->fd = fd;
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
