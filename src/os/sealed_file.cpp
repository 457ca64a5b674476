// SPDX-License-Identifier: Apache-2.0
#include "os/sealed_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "os/fd.h"

int sealed_file(const char *name, const void *bytes, size_t len) {
  UniqueFd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) {
    return -1;
  }
  const char *at = static_cast<const char *>(bytes);
  size_t left = len;
  while (left > 0) {
    ssize_t n = write(fd.get(), at, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return -1;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
      lseek(fd.get(), 0, SEEK_SET) != 0) {
    return -1;
  }
  return fd.release();
}
