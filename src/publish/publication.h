// SPDX-License-Identifier: Apache-2.0
// Publishing a file made in a pinned private directory under a name in
// another directory, through descriptors alone: written through to disk
// first, then linked without replacing anything, or renamed over the name
// only while the file is still the one that was checked.
#ifndef KARNOVELT_PUBLISH_PUBLICATION_H
#define KARNOVELT_PUBLISH_PUBLICATION_H

#include <sys/stat.h>

// sync_file opens |name| in |dir_fd| as a regular file, without following a
// link, writes it through to its disk by that descriptor of its own, whatever
// the program that wrote it did, and closes it. It returns 1 with what the
// file is in |*out_status|, or 0 when the name is not a regular file or the
// sync failed.
int sync_file(int dir_fd, const char *name, struct stat *out_status);

// link_without_replacing gives the file |name| in |from_dir_fd| the further
// name |to_name| in |to_dir_fd|; an existing |to_name| is never replaced.
// |*staged| is what the file is, as sync_file found it. It returns 1 once
// |to_name| names the file, also after a link that was made but reported as
// failed, and 0 when it does not; the caller owns both descriptors.
int link_without_replacing(int from_dir_fd, const char *name, const struct stat *staged,
                           int to_dir_fd, const char *to_name);

// rename_checked renames |name| in |from_dir_fd| to |to_name| in |to_dir_fd|,
// replacing what |to_name| names, only while |name| still refers to the file
// |*expected| (its device and inode). It returns 1 once |to_name| names that
// file, also after a rename that was made but reported as failed; it returns
// 0 and renames nothing when |name| refers to anything else or to nothing,
// and 0 with errno set when the rename fails.
int rename_checked(int from_dir_fd, const char *name, const struct stat *expected, int to_dir_fd,
                   const char *to_name);

#endif  // KARNOVELT_PUBLISH_PUBLICATION_H
