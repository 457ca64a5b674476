// SPDX-License-Identifier: Apache-2.0
// The one way this program reads a whole file that holds no secret
// (configurations, records, certificate chains): through a descriptor the
// caller opened and tested, to its end, with a limit.
#ifndef KARNOVELT_OS_READ_FILE_H
#define KARNOVELT_OS_READ_FILE_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

#include <string>

// read_to_end reads |fd| from its offset to its end, retrying reads that a
// signal interrupted, and hands each piece read to |consume| as (bytes,
// length); |consume| returns 1 to go on, or 0 to stop with errno set. It
// returns 1 at the end of the file, or 0 with errno set: by the read that
// failed, or by |consume|.
template <typename Consume>
int read_to_end(int fd, Consume &&consume) {
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n == 0 ? 1 : 0;
    }
    if (consume(static_cast<const char *>(chunk), static_cast<size_t>(n)) != 1) {
      return 0;
    }
  }
}

// read_all reads |fd| from its offset to its end into |*out|, retrying reads
// that a signal interrupted. It returns 1, or 0 with errno set: EFBIG when the
// file holds more than |max_len| bytes, or the error of the read that failed;
// |*out| is then unspecified.
int read_all(int fd, size_t max_len, std::string *out);

#endif  // KARNOVELT_OS_READ_FILE_H
