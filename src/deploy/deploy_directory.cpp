// SPDX-License-Identifier: Apache-2.0
#include "deploy/deploy_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/fd.h"
#include "os/files.h"

namespace {

constexpr char kPrivatePrefix[] = ".karnovelt-deploy-";
constexpr int kPrivateRandomBytes = 16;
static_assert(sizeof(kPrivatePrefix) + size_t{2} * kPrivateRandomBytes <= kPrivateNameSize);

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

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

// remove_listed removes the |len| bytes of entries that getdents64 put in
// |buffer|; it reports whether it removed any.
bool remove_listed(int dir_fd, const char *buffer, long len, int depth) {
  bool removed = false;
  for (long offset = 0; offset < len;) {
    const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + offset);
    offset += entry->d_reclen;
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
        remove_entry(dir_fd, entry->d_name, depth)) {
      removed = true;
    }
  }
  return removed;
}

// remove_entries removes every name in the directory |dir_fd|; a directory
// among them is emptied the same way first when |depth| allows. The entries
// are read with getdents64 into a buffer on the stack.
void remove_entries(int dir_fd, int depth) {
  alignas(LinuxDirent64) char buffer[4096];
  bool removed = true;
  // Names are removed while the directory is read; it is read again until a
  // pass removes nothing.
  while (removed) {
    removed = false;
    lseek(dir_fd, 0, SEEK_SET);
    long n;
    while ((n = syscall(SYS_getdents64, dir_fd, buffer, sizeof(buffer))) > 0) {
      removed = remove_listed(dir_fd, buffer, n, depth) || removed;
    }
  }
}

}  // namespace

int make_deploy_directory(int parent_fd, PrivateDirectory *out_dir, char *err, size_t err_len) {
  init_private_directory(out_dir);
  if (random_name(kPrivatePrefix, kPrivateRandomBytes, out_dir->name, sizeof(out_dir->name)) != 1) {
    snprintf(err, err_len, "cannot draw random bytes for a private directory's name");
    return 0;
  }
  if (make_private_directory(parent_fd, out_dir) != 1) {
    snprintf(err, err_len, "cannot make and pin a private directory of mode 0700 (%s)",
             strerror(errno));
    return 0;
  }
  return 1;
}

void remove_deploy_directory(int parent_fd, PrivateDirectory *dir) {
  if (dir->fd < 0) {
    return;
  }
  remove_entries(dir->fd, 1);
  remove_private_directory(parent_fd, dir);
}
