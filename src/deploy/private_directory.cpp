#include "deploy/private_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/files.h"

namespace {

constexpr char kPrivatePrefix[] = ".karnovelt-deploy-";
constexpr int kPrivateRandomBytes = 16;
static_assert(sizeof(kPrivatePrefix) + size_t{2} * kPrivateRandomBytes == kPrivateNameSize);

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// remove_entries removes every name in the directory |dir_fd|; a directory
// among them is emptied the same way first when |depth| allows. The entries
// are read with getdents64 into a buffer on the stack.
void remove_entries(int dir_fd, int depth) {
  alignas(LinuxDirent64) char buffer[4096];
  bool removed = true;
  // Names are removed while the directory is read; read it again until a
  // pass removes nothing.
  while (removed) {
    removed = false;
    lseek(dir_fd, 0, SEEK_SET);
    long n;
    while ((n = syscall(SYS_getdents64, dir_fd, buffer, sizeof(buffer))) > 0) {
      for (long offset = 0; offset < n;) {
        const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + offset);
        offset += entry->d_reclen;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
          continue;
        }
        if (unlinkat(dir_fd, entry->d_name, 0) == 0) {
          removed = true;
          continue;
        }
        int inner = depth > 0 ? openat(dir_fd, entry->d_name,
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                              : -1;
        struct stat status;
        if (inner >= 0 && fstat(inner, &status) == 0 && S_ISDIR(status.st_mode)) {
          remove_entries(inner, depth - 1);
        }
        if (inner >= 0) {
          close(inner);
        }
        removed = unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) == 0 || removed;
      }
    }
  }
}

}  // namespace

int make_private_directory(int parent_fd, PrivateDirectory *out_dir, char *err, size_t err_len) {
  PrivateDirectory dir;
  if (random_name(kPrivatePrefix, kPrivateRandomBytes, dir.name, sizeof(dir.name)) != 1) {
    snprintf(err, err_len, "cannot draw random bytes for a private directory's name");
    return 0;
  }
  if (mkdirat(parent_fd, dir.name, 0700) != 0) {
    snprintf(err, err_len, "cannot make a private directory (%s)", strerror(errno));
    return 0;
  }
  dir.fd =
      openat(parent_fd, dir.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat status;
  if (dir.fd < 0 || fstat(dir.fd, &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != geteuid() || (status.st_mode & 07777) != 0700) {
    snprintf(err, err_len, "the new private directory is not the one made, of mode 0700");
    if (dir.fd >= 0) {
      close(dir.fd);
    }
    return 0;
  }
  dir.device = status.st_dev;
  dir.inode = status.st_ino;
  *out_dir = dir;
  return 1;
}

void remove_private_directory(int parent_fd, PrivateDirectory *dir) {
  if (dir->fd < 0) {
    return;
  }
  // The converter's own staging directory, with a keyset in it, is the one
  // thing of depth two that a run can leave in here.
  remove_entries(dir->fd, 1);
  struct stat status;
  if (fstatat(parent_fd, dir->name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == dir->device && status.st_ino == dir->inode) {
    unlinkat(parent_fd, dir->name, AT_REMOVEDIR);
  }
  close(dir->fd);
  dir->fd = -1;
}
