// The deploy program's own directory inside the keyset's directory, where
// the fresh keyset is made and sealed out of every other account's reach.
#ifndef KARNOVELT_DEPLOY_PRIVATE_DIRECTORY_H
#define KARNOVELT_DEPLOY_PRIVATE_DIRECTORY_H

#include <stddef.h>
#include <sys/types.h>

constexpr size_t kPrivateNameSize = sizeof(".karnovelt-deploy-") + 32;

struct PrivateDirectory {
  char name[kPrivateNameSize] = {};
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// make_private_directory makes a directory of a random name with mode 0700 in
// |parent_fd| and pins it: it keeps its descriptor only when, opened without
// following a link, it is a directory of the effective user's with mode 0700.
// It returns 1 with |*out_dir| filled, or 0 with one line in |err| of
// |err_len| bytes; a directory that could not be pinned is left alone, for
// it may no longer be the one made.
int make_private_directory(int parent_fd, PrivateDirectory *out_dir, char *err, size_t err_len);

// remove_private_directory removes everything in |*dir|, then |dir->name| in
// |parent_fd| while it still names the pinned directory, and closes its
// descriptor. It allocates nothing and ignores every result.
void remove_private_directory(int parent_fd, PrivateDirectory *dir);

#endif  // KARNOVELT_DEPLOY_PRIVATE_DIRECTORY_H
