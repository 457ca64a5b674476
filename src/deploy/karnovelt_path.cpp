// SPDX-License-Identifier: Apache-2.0
#include "deploy/karnovelt_path.h"

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deploy/installed_path.h"
#include "os/files.h"
#include "os/process.h"

namespace {

// trusted_program checks that |path| is a regular file that only root can
// change, along with every directory on its way.
int trusted_program(const char *path, char *err, size_t err_len) {
  int fd = open_trusted(path, geteuid(), err, err_len);
  if (fd < 0) {
    return 0;
  }
  struct stat status;
  int regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  close(fd);
  if (!regular) {
    snprintf(err, err_len, "%s: refused: not a regular file", path);
    return 0;
  }
  return 1;
}

}  // namespace

int find_karnovelt(const char *from_executable, char *out, size_t out_len, char *err,
                   size_t err_len) {
  const char *recorded = installed_karnovelt();
  if (access(recorded, F_OK) == 0) {
    int len = snprintf(out, out_len, "%s", recorded);
    if (len < 0 || static_cast<size_t>(len) >= out_len) {
      snprintf(err, err_len, "the installed karnovelt's path is too long");
      return 0;
    }
    return trusted_program(out, err, err_len);
  }
  char directory[PATH_MAX];
  // A directory that cannot be told for certain is not used.
  if (executable_directory(directory, sizeof(directory)) == 1) {
    int len = snprintf(out, out_len, "%s%s", directory, from_executable);
    if (len > 0 && static_cast<size_t>(len) < out_len && access(out, F_OK) == 0) {
      return trusted_program(out, err, err_len);
    }
  }
  snprintf(err, err_len, "karnovelt is neither at %s nor beside this program", recorded);
  return 0;
}
