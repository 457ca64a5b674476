// SPDX-License-Identifier: Apache-2.0
#include "install/installed_program.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install_places.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/process.h"

namespace {

const InstallPlace &place_of(InstallDir dir) {
  switch (dir) {
    case InstallDir::sbin:
      return kInstallSbin;
    case InstallDir::libexec:
      return kInstallLibexec;
    case InstallDir::bin:
      break;
  }
  return kInstallBin;
}

// cut_to_tree cuts |directory|, a directory with its trailing '/', down to
// the root of the install tree it is one of the install's directories of,
// keeping the root's trailing '/'. It returns 1, or 0 when it is none of them.
int cut_to_tree(char *directory) {
  constexpr const InstallPlace *kPlaces[] = {&kInstallLibexec, &kInstallSbin, &kInstallBin};
  size_t directory_len = strlen(directory);
  for (const InstallPlace *place : kPlaces) {
    size_t len = strlen(place->from_prefix);
    if (len == 0 || directory_len < len + 2) {
      continue;
    }
    char *at = directory + directory_len - 1 - len;
    if (at[-1] == '/' && strncmp(at, place->from_prefix, len) == 0) {
      *at = '\0';
      return 1;
    }
  }
  return 0;
}

// trusted_program checks that |path| is a regular file that only root and
// the effective user can change, along with every directory on its way.
int trusted_program(const char *path, char *err, size_t err_len) {
  UniqueFd fd(open_trusted(path, geteuid(), err, err_len));
  if (!fd.valid()) {
    return 0;
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    snprintf(err, err_len, "%s: refused: not a regular file", path);
    return 0;
  }
  return 1;
}

}  // namespace

int find_installed_program(InstallDir dir, const char *name, char *out, size_t out_len, char *err,
                           size_t err_len) {
  const InstallPlace &target = place_of(dir);
  char tree[PATH_MAX];
  // A directory that cannot be told for certain is not used.
  if (target.from_prefix[0] != '\0' && executable_directory(tree, sizeof(tree)) == 1 &&
      cut_to_tree(tree) == 1) {
    int len = snprintf(out, out_len, "%s%s/%s", tree, target.from_prefix, name);
    if (len > 0 && static_cast<size_t>(len) < out_len && access(out, F_OK) == 0) {
      return trusted_program(out, err, err_len);
    }
  }
  int len = snprintf(out, out_len, "%s/%s", target.absolute, name);
  if (len < 0 || static_cast<size_t>(len) >= out_len) {
    snprintf(err, err_len, "the installed %s's path is too long", name);
    return 0;
  }
  if (access(out, F_OK) == 0) {
    return trusted_program(out, err, err_len);
  }
  snprintf(err, err_len, "%s is neither at %s nor beside this program", name, out);
  return 0;
}
