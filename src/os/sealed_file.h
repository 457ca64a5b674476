// SPDX-License-Identifier: Apache-2.0
// Handing bytes that were read once to a child as a file: a memory file that
// no one can change after it is written.
#ifndef KARNOVELT_OS_SEALED_FILE_H
#define KARNOVELT_OS_SEALED_FILE_H

#include <stddef.h>

// sealed_file makes a memory file named |name| (a name for /proc, not a
// path) that holds the |len| bytes at |bytes|, seals it against writing,
// growing and shrinking, and returns its descriptor, closed on exec and at
// offset 0, which the caller owns; or -1 with errno set.
int sealed_file(const char *name, const void *bytes, size_t len);

#endif  // KARNOVELT_OS_SEALED_FILE_H
