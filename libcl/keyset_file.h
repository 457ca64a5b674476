// SPDX-License-Identifier: Apache-2.0
// The file system side of a keyset: creating the file, writing it whole and
// reading it back.
#ifndef KARNOVELT_LIBCL_KEYSET_FILE_H
#define KARNOVELT_LIBCL_KEYSET_FILE_H

#include <stddef.h>

#include "bytes.h"

namespace libcl {

// No keyset file larger than this is read: a chain of the converter's largest
// size, 16 MiB, with room for the key and the structure around it.
inline constexpr size_t kMaxKeysetFileSize = size_t{17} * 1024 * 1024;

// create_keyset_file creates |path| as a new, empty regular file of mode 0600
// (before the caller's mask) and returns its descriptor, or -1 when the file
// exists or cannot be created.
int create_keyset_file(const char *path);

// write_keyset_bytes writes all of |bytes| to the descriptor |fd|. It returns
// 1, or 0 when a write fails or |bytes| is a failed buffer.
int write_keyset_bytes(int fd, const Bytes &bytes);

// finish_keyset_file flushes |fd| to disk when |written| is 1, and closes it.
// It returns 1 when |written| is 1 and the flush and the close succeeded,
// else 0; |fd| is closed either way.
int finish_keyset_file(int fd, int written);

// read_keyset_file reads the regular file |path| of at most
// kMaxKeysetFileSize bytes into |out|. It opens the path without waiting (a
// FIFO or a device is refused, never waited for) and tests the file it
// opened. It returns CRYPT_OK, kStatusNoMemory when there is no memory for
// the contents, or kStatusIo on any other failure.
int read_keyset_file(const char *path, Bytes *out);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_KEYSET_FILE_H
