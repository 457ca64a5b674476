// SPDX-License-Identifier: Apache-2.0
// The deploy program's own directory inside the keyset's directory, where
// the fresh keyset is made and sealed out of every other account's reach: a
// private directory of the publish room, with a name of its own and a way to
// empty it that allocates nothing.
#ifndef KARNOVELT_DEPLOY_DEPLOY_DIRECTORY_H
#define KARNOVELT_DEPLOY_DEPLOY_DIRECTORY_H

#include <stddef.h>

#include "publish/directory.h"

// make_deploy_directory draws a fresh name (".karnovelt-deploy-" and 32
// hexadecimal digits) and makes and pins the private directory of that name
// in |parent_fd|, with mode 0700. It returns 1 with |*out_dir| filled, or 0
// with one line in |err| of |err_len| bytes; a directory that could not be
// pinned is left alone, for it may no longer be the one made.
int make_deploy_directory(int parent_fd, PrivateDirectory *out_dir, char *err, size_t err_len);

// remove_deploy_directory removes everything in the pinned |*dir| (a
// directory in it is emptied first: the converter's staging directory with
// a keyset in it is the one thing of depth two a run can leave there), then
// the directory itself while its name still refers to it, and closes its
// descriptor. It allocates nothing and ignores every result.
void remove_deploy_directory(int parent_fd, PrivateDirectory *dir);

#endif  // KARNOVELT_DEPLOY_DEPLOY_DIRECTORY_H
