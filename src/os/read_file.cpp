// SPDX-License-Identifier: Apache-2.0
#include "os/read_file.h"

#include <errno.h>
#include <unistd.h>

int read_all(int fd, size_t max_len, std::string *out) {
  out->clear();
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return 0;
    }
    if (n == 0) {
      return 1;
    }
    if (static_cast<size_t>(n) > max_len - out->size()) {
      errno = EFBIG;
      return 0;
    }
    out->append(chunk, static_cast<size_t>(n));
  }
}
