// SPDX-License-Identifier: Apache-2.0
#include "deploy/karnovelt_path.h"

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deploy/installed_path.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/process.h"

namespace {

// trusted_program checks that |path| is a regular file that only root can
// change, along with every directory on its way.
int trusted_program(const char *path, char *err, size_t err_len) {
  UniqueFd fd(open_trusted(path, geteuid(), err, err_len));
  if (!fd.valid()) {
    return 0;
  }
  struct stat status;
  // fstat asks about the file that open_trusted opened, without looking the path up a second time.
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    snprintf(err, err_len, "%s: refused: not a regular file", path);
    return 0;
  }
  return 1;
}

}  // namespace

// Existence alone picks the candidate: when something is at the installed path but fails
// trusted_program, the search ends in failure and the program beside this one is not tried.
int find_program(const InstalledProgram &program, char *out, size_t out_len, char *err,
                 size_t err_len) {
  if (access(program.installed, F_OK) == 0) {
    int len = snprintf(out, out_len, "%s", program.installed);
    // snprintf returns the length it wanted without the NUL, so a length equal to |out_len| is
    // already cut short: 4096 characters do not fit in 4096 bytes.
    if (len < 0 || static_cast<size_t>(len) >= out_len) {
      snprintf(err, err_len, "the installed %s's path is too long", program.name);
      return 0;
    }
    return trusted_program(out, err, err_len);
  }
  char directory[PATH_MAX];
  // A directory that cannot be told for certain is not used.
  if (executable_directory(directory, sizeof(directory)) == 1) {
    // The parts are joined without a separator, so one of them must bring the slash. A path that
    // is cut short or names nothing falls through to the message below.
    int len = snprintf(out, out_len, "%s%s", directory, program.from_executable);
    if (len > 0 && static_cast<size_t>(len) < out_len && access(out, F_OK) == 0) {
      return trusted_program(out, err, err_len);
    }
  }
  snprintf(err, err_len, "%s is neither at %s nor beside this program", program.name,
           program.installed);
  return 0;
}

InstalledProgram karnovelt_program(const char *from_executable) {
  return {"karnovelt", installed_karnovelt(), from_executable};
}

InstalledProgram keyset_proof_program(const char *from_executable) {
  return {"keyset-proof", kInstalledKeysetProof, from_executable};
}
