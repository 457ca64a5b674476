// SPDX-License-Identifier: Apache-2.0
// Private directories: a directory of a fresh name made inside an open
// directory, pinned by a descriptor of its own once it is known to be this
// process's, and removed only while its name still refers to it. Everything
// after the creation goes through descriptors, so that renaming or replacing
// names in the parent directory redirects nothing.
#ifndef KARNOVELT_PUBLISH_DIRECTORY_H
#define KARNOVELT_PUBLISH_DIRECTORY_H

#include <stddef.h>
#include <sys/types.h>

// Room for a prefix, the hexadecimal digits of up to 16 random bytes and the NUL.
inline constexpr size_t kPrivateNameSize = 64;

// PrivateDirectory is one directory made by make_private_directory inside a
// parent directory whose descriptor the caller owns and passes to each call.
// The descriptor |fd| belongs to the PrivateDirectory; it is -1 until the
// directory is pinned and after remove_private_directory. A new one is in
// the initial state, as init_private_directory leaves it.
struct PrivateDirectory {
  char name[kPrivateNameSize] = {};  // in the parent directory
  bool created = false;              // made by this process, whatever the name refers to now
  int fd = -1;                       // open only once checked
  dev_t device = 0;                  // what |fd| refers to
  ino_t inode = 0;
};

// init_private_directory puts |*directory| into its initial state without
// calling the system: no name, not created, no descriptor.
void init_private_directory(PrivateDirectory *directory);

// last_component returns the part of |path| after its last '/', or the whole
// path when it has none; it points into |path|.
const char *last_component(const char *path);

// open_parent_directory opens the directory part of |path|, up to and
// including its last '/', or the working directory when it has none. It
// returns the descriptor, which the caller owns, or -1. A directory part
// longer than 4095 bytes is not opened.
int open_parent_directory(const char *path);

// make_private_directory makes the directory |directory->name| inside
// |parent_fd| with mode 0700, failing when the name exists, and pins it: it
// opens the name without following a link and keeps the descriptor only if
// it is an empty directory of the effective user's with mode 0700. It returns 1
// with |directory->fd|, |device| and |inode| set. It returns 0 on failure;
// |directory->created| then tells whether the name was made, and a directory
// that was made but not pinned is left for no one to remove: it may not be
// this process's any more.
int make_private_directory(int parent_fd, PrivateDirectory *directory);

// descriptor_path writes into |out| of |out_len| bytes the path by which
// |name| inside the pinned |directory| is reached through /proc/self/fd, for
// a library that takes paths alone. It first makes sure that the path leads
// there: /proc must be the kernel's procfs, not a directory that looks like
// one, and /proc/self/fd/N must reach the directory's device and inode. It
// returns 1, or 0 with nothing written when either is not so or the path
// does not fit.
int descriptor_path(const PrivateDirectory *directory, const char *name, char *out, size_t out_len);

// remove_if_same removes |name| in |dir_fd| only while it refers to the
// object |device| and |inode|; |flags| is unlinkat's (AT_REMOVEDIR for a
// directory). It returns 1 when the name was removed, else 0.
int remove_if_same(int dir_fd, const char *name, dev_t device, ino_t inode, int flags);

// remove_private_directory removes a pinned |*directory| from |parent_fd|
// while its name still refers to it, and closes its descriptor. It does
// nothing for a directory that was never pinned. A directory that is not
// empty stays. Results are ignored.
void remove_private_directory(int parent_fd, PrivateDirectory *directory);

#endif  // KARNOVELT_PUBLISH_DIRECTORY_H
