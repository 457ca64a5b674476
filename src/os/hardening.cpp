// SPDX-License-Identifier: Apache-2.0
#include "os/hardening.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/fd.h"

namespace {

// open_standard_descriptors puts /dev/null on each of descriptors 0 to 2
// that is closed: the lowest free number is the closed one, so the open
// lands on it.
int open_standard_descriptors() {
  for (int fd = 0; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0) {
      continue;
    }
    UniqueFd null_fd(open("/dev/null", O_RDWR | O_NOCTTY | O_NONBLOCK));
    struct stat status;
    if (null_fd.get() != fd || fstat(null_fd.get(), &status) != 0 || !S_ISCHR(status.st_mode)) {
      return 0;
    }
    // It stays open, as that standard descriptor, for the life of the process.
    (void)null_fd.release();
  }
  return 1;
}

}  // namespace

int harden_process(const Hardening &hardening) {
  const struct rlimit no_core_dumps = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core_dumps) != 0) {
    return 0;
  }
  // A core limit of 0 does not stop a core handler behind a pipe; a process
  // that is not dumpable gives its image to none.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return 0;
  }
  if (hardening.first_set_up != nullptr && hardening.first_set_up() != 1) {
    return 0;
  }
  // A write to a closed pipe or past the file-size limit fails instead of
  // ending the process, so that the run still reports and cleans up.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
    return 0;
  }
  umask(077);
  return hardening.standard_descriptors ? open_standard_descriptors() : 1;
}
