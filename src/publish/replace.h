// SPDX-License-Identifier: Apache-2.0
// Replacing a small file so that no reader ever sees it half-written: the
// new content is written beside it, in the same directory, under a fresh
// name that no reader looks for, synced, renamed over the old name, and the
// directory synced.
#ifndef KARNOVELT_PUBLISH_REPLACE_H
#define KARNOVELT_PUBLISH_REPLACE_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

// replace_file makes |name| in the directory |dir_fd| a file of |mode| that
// holds |content|, owned by the effective user. The fresh name is '.', |name|,
// '.' and 16 random hexadecimal digits, made with O_EXCL and without following
// a link; it is removed on every failure. It returns 1, or 0 with one line,
// without a newline, in |err| of |err_len| bytes, and then |name| is as it
// was (unless only the directory's sync failed, which the line says).
int replace_file(int dir_fd, const char *name, const std::string &content, mode_t mode, char *err,
                 size_t err_len);

// replace_file_at is replace_file of the file at the absolute |path|,
// through its directory, which must pass open_trusted for the effective user
// (as the other paths this program writes through).
int replace_file_at(const char *path, const std::string &content, mode_t mode, char *err,
                    size_t err_len);

#endif  // KARNOVELT_PUBLISH_REPLACE_H
