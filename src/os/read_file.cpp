// SPDX-License-Identifier: Apache-2.0
#include "os/read_file.h"

#include <errno.h>

int read_all(int fd, size_t max_len, std::string *out) {
  out->clear();
  return read_to_end(fd, [max_len, out](const char *bytes, size_t len) {
    if (len > max_len - out->size()) {
      errno = EFBIG;
      return 0;
    }
    out->append(bytes, len);
    return 1;
  });
}
