// SPDX-License-Identifier: Apache-2.0
// The one way this program reads a whole file that holds no secret
// (configurations, records, certificate chains): through a descriptor the
// caller opened and tested, to its end, with a limit.
#ifndef KARNOVELT_OS_READ_FILE_H
#define KARNOVELT_OS_READ_FILE_H

#include <stddef.h>

#include <string>

// read_all reads |fd| from its offset to its end into |*out|, retrying reads
// that a signal interrupted. It returns 1, or 0 with errno set: EFBIG when the
// file holds more than |max_len| bytes, or the error of the read that failed;
// |*out| is then unspecified.
int read_all(int fd, size_t max_len, std::string *out);

#endif  // KARNOVELT_OS_READ_FILE_H
